// The worker thread behind the libcurl transport: one easy handle, reused for every request
// so that its connection cache keeps connections alive, and a queue of jobs. Finished jobs are
// handed to their Completion on the worker thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "client/http.hpp"

namespace ampvigil::client {

using HttpResult = Result<HttpResponse>;

// Where a finished job's result goes.
class Completion {
public:
    virtual ~Completion() = default;
    virtual void complete(HttpResult result) = 0;
};

struct CurlJob {
    HttpRequest request;
    std::shared_ptr<std::atomic<bool>> cancelled;  // set to abort the transfer
    std::unique_ptr<Completion> done;
};

class CurlWorker {
public:
    explicit CurlWorker(HttpSettings settings);
    // Aborts the transfer in flight, fails the queued jobs and joins the thread.
    ~CurlWorker();

    CurlWorker(const CurlWorker&) = delete;
    CurlWorker& operator=(const CurlWorker&) = delete;

    void submit(CurlJob job);

private:
    void run();
    HttpResult perform(void* handle, const HttpRequest& request, const std::atomic<bool>& cancelled);
    // One exchange with `url`. With `redirect_to` null libcurl follows redirects itself; otherwise
    // nothing is followed and the target of a redirect reply is stored there.
    HttpResult exchange_once(void* handle, const HttpRequest& request, const std::string& url,
                             const std::atomic<bool>& cancelled, std::string* redirect_to);

    const HttpSettings settings_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<CurlJob> queue_;
    bool stopping_ = false;
    std::atomic<bool> aborting_{false};
    std::thread thread_;
};

}  // namespace ampvigil::client

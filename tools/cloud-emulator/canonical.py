"""The byte string a downlink command's signature covers.

The agent rebuilds these bytes from the command it received and checks the Ed25519 signature
over them, so this module must produce them byte for byte: one compact JSON object with the
members command_id, agent_id, device_uid, type, params and not_after, in that order.
"""

import decimal
import json
import math

_I64_MIN = -(2**63)
_U64_MAX = 2**64 - 1


def json_string(text):
    """A JSON string literal: quote, backslash and control characters escaped, all else as is.

    json.dumps with ensure_ascii=False writes \\b \\t \\n \\f \\r, \\u00xx (lower-case hex) for
    the other control characters, and every other character, "/" and non-ASCII included, as
    itself.
    """
    return json.dumps(text, ensure_ascii=False)


def format_double(d):
    """Shortest round-trip digits; plain notation with at least one fractional digit when the
    decimal exponent of the first digit lies in [-5, 15], otherwise d[.ddd]e+k / e-k."""
    if math.isnan(d) or math.isinf(d):
        return "null"
    if d == 0:
        return "-0.0" if math.copysign(1.0, d) < 0 else "0.0"
    sign = "-" if d < 0 else ""
    # repr() gives the shortest digit string that reads back to the same double.
    tup = decimal.Decimal(repr(abs(d))).normalize().as_tuple()
    digits = "".join(str(x) for x in tup.digits)
    exp = tup.exponent  # value = digits * 10**exp
    k = len(digits) - 1 + exp
    if -5 <= k <= 15:
        if exp >= 0:
            return sign + digits + "0" * exp + ".0"
        int_len = len(digits) + exp
        if int_len > 0:
            return sign + digits[:int_len] + "." + digits[int_len:]
        return sign + "0." + "0" * (-int_len) + digits
    mantissa = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
    return sign + mantissa + "e" + ("+" if k >= 0 else "-") + str(abs(k))


def canonical_value(value):
    """A parsed JSON value re-encoded: sorted object keys, 64-bit integers in decimal, every
    other number as a double."""
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, int):
        if _I64_MIN <= value <= _U64_MAX:
            return str(value)
        return format_double(float(value))
    if isinstance(value, float):
        return format_double(value)
    if isinstance(value, str):
        return json_string(value)
    if isinstance(value, list):
        return "[" + ",".join(canonical_value(v) for v in value) + "]"
    if isinstance(value, dict):
        keys = sorted(value.keys(), key=lambda k: k.encode("utf-8"))
        return "{" + ",".join(json_string(k) + ":" + canonical_value(value[k]) for k in keys) + "}"
    raise TypeError("not a JSON value: %r" % (value,))


def canonical_bytes(command, agent_id):
    """The signed bytes of `command` (a dict with the wire keys) for the agent `agent_id`."""
    text = "{%s:%s,%s:%s,%s:%s,%s:%d,%s:%s,%s:%s}" % (
        '"command_id"', json_string(command["command_id"]),
        '"agent_id"', json_string(agent_id),
        '"device_uid"', json_string(command["device_uid"]),
        '"type"', int(command["type"]),
        '"params"', canonical_value(command.get("params")),
        '"not_after"', json_string(command["not_after"]),
    )
    return text.encode("utf-8")

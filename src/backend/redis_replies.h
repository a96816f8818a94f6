// What the Redis client makes of the server's replies: the push's reply
// line, the set-up's reply to "auth", and the kinds of reply on a
// subscription. Pure functions without I/O (and without Asio); the error
// texts are the ones listed in redis_client.h.
#pragma once

#include <string>
#include <string_view>

#include "backend/resp.h"
#include "expected.h"

namespace zavi::backend::detail {

inline constexpr std::string_view kReplyNil = "redis: nil";

// The push's outcome, and whether the connection is still in step with the
// server and may be kept: it is after an integer, a "-" line or a nil reply.
struct PushOutcome {
  Expected<void> result;
  bool keepConnection;
};

// ":N" succeeds; "-TEXT" fails with TEXT; "" with "redis: reply is empty";
// "$-1" and "*-1" with "redis: nil"; anything else with "redis: can't parse
// int reply: %.100q".
PushOutcome interpretPushReply(const std::string& line);

// Any "+" line succeeds; "-TEXT" fails with TEXT; "" with "redis: reply is
// empty"; a nil with "redis: nil"; anything else with "redis: can't parse
// status reply: %.100q".
Expected<void> interpretAuthReply(const std::string& line);

// A reply on a subscription, sorted by what the receive loop does with it.
struct PubsubEvent {
  enum class Kind {
    Message,       // "message" or "pmessage": channel, payload, pattern
    Confirmation,  // "subscribe": channel
    Skip,          // the other confirmations, pongs, plain texts
    Failure,       // error
  } kind = Kind::Skip;
  std::string channel;
  std::string payload;
  std::string pattern;  // "pmessage" only
  Error error;
};

// Failures: a "-" reply (its text), "redis: nil", "redis: unsupported pubsub
// message: %q" (an unknown kind) and "redis: unsupported pubsub message:
// %#v" (a reply that is neither an array nor a text, or a malformed array).
PubsubEvent classifyPubsubReply(Reply reply);

// Whether `reply` is the server's answer to "unsubscribe" that leaves the
// connection subscribed to nothing: ["unsubscribe", channel or nil, 0].
bool endsEverySubscription(const Reply& reply);

}  // namespace zavi::backend::detail

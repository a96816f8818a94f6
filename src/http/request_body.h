// The request body as the handler reads it: Content-Length or chunked
// framing decoded from a transport, "100 Continue" sent at the first read,
// and the rest drained when the handler leaves some unread.
#pragma once

#include <cstdint>
#include <optional>

#include "http/handler.h"
#include "http/request_parser.h"
#include "http/transport.h"

namespace zavi::http {

class AnswerWriter;

class RequestBody final : public BodyReader {
 public:
  // Reads from `transport`; asks `answer` whether the answer has begun
  // (then "100 Continue" is no longer sent). Both must outlive this.
  RequestBody(Transport& transport, const AnswerWriter& answer) : transport_(transport), answer_(answer) {}

  // Readies the body of the request with `head`, whose bytes the transport's
  // buffer has consumed already.
  void start(const RequestHead& head);

  asio::awaitable<Expected<size_t>> read(std::span<char> out) override;

  // Reads and drops what the handler left, if at most `limit` bytes remain.
  // False when the rest could not be drained, so the connection must close.
  asio::awaitable<bool> drain(std::uint64_t limit);

  // True when the client waits for "100 Continue" that was never sent: it
  // may or may not send the body, so the connection cannot be reused.
  bool continueWithheld() const { return expectContinue_ && !continueSent_ && !ended_; }
  bool ended() const { return ended_; }

 private:
  Expected<size_t> failWith(std::string_view message);
  // The body has been read to its end.
  void end();
  asio::awaitable<bool> fill();

  Transport& transport_;
  const AnswerWriter& answer_;
  BodyFraming framing_ = BodyFraming::None;
  std::uint64_t remaining_ = 0;
  ChunkedDecoder chunked_;
  bool ended_ = true;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  std::optional<Error> error_;
};

}  // namespace zavi::http

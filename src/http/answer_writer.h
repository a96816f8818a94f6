// The answer as the handler writes it, framed on the way out: the head
// built from the status and the handler's headers, the body buffered up to
// 2048 bytes so that it can carry Content-Length, else chunked (HTTP/1.1)
// or close-delimited (HTTP/1.0); HEAD answers and statuses without a body
// count their bytes but send none; files go out with sendFileRange.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/handler.h"
#include "http/transport.h"

namespace zavi::http {

struct RequestHead;

class AnswerWriter final : public ResponseWriter {
 public:
  // Sends on `transport`, which must outlive this.
  explicit AnswerWriter(Transport& transport) : transport_(transport) {}

  // What the request decides about its answer's framing; a parked request
  // keeps it while its connection's writer serves others.
  struct Opening {
    bool isHead = false;
    bool http11 = true;
    bool http10KeepAlive = false;
    bool closeAfter = false;
  };

  // Readies the answer to `request` (parsed from `head`): status 200, no
  // headers, nothing written. The head decides keep-alive.
  void start(const Request& request, const RequestHead& head);
  // Readies an answer as start() did for the request `opening` was taken
  // from.
  void restart(const Opening& opening);
  Opening opening() const { return {isHead_, http11_, http10KeepAlive_, closeAfter_}; }

  // Lets this writer's handlers park their requests (its connection can).
  void allowParking() { parkingAllowed_ = true; }
  bool canPark() const override;
  void park(std::unique_ptr<ParkedAnswer> answer) override { parked_ = std::move(answer); }
  // The answer the handler parked, if it did.
  std::unique_ptr<ParkedAnswer> takeParked() { return std::move(parked_); }
  // The headers set before the handler parked (a wrapper's, say), kept by
  // the parked request for its answer.
  Headers takeHeaders() { return std::exchange(headers_, Headers()); }
  void restoreHeaders(Headers headers) { headers_ = std::move(headers); }

  Headers& headers() override;
  void setStatus(int status) override {
    if (!statusFixed_) status_ = status;
  }
  asio::awaitable<void> write(std::string_view bytes) override;
  asio::awaitable<void> sendFile(int fd, std::uint64_t offset, std::uint64_t length) override;
  bool failed() const override { return failed_; }

  bool headWritten() const { return headWritten_; }
  // The status of the answer (final once it is finished).
  int status() const { return status_; }
  // Body bytes sent so far, framing excluded.
  std::uint64_t bodyBytesSent() const { return sentBytes_; }
  // Makes the answer say "Connection: close" (when its head is still to be
  // written) and the connection close after it.
  void forceClose() { closeAfter_ = true; }
  // True when the connection must close once the answer is out.
  bool closeAfter() const { return closeAfter_; }
  // True when the request said it is the client's last ("Connection:
  // close", or HTTP/1.0 without keep-alive). Not known for a request taken
  // up again by restart(): false.
  bool lastByClient() const { return lastByClient_; }
  // Sends whatever the handler left unsent; run when the handler returned.
  asio::awaitable<void> finish();

 private:
  enum class Framing { Length, Chunked, UntilClose, None };
  // Room for the head, a chunk's size line, the pending bytes, the extra
  // bytes and the chunk's end.
  using Pieces = std::array<std::string_view, 5>;

  void buildHead(bool handlerDone);
  asio::awaitable<void> flushPending();
  // HEAD answers and statuses without a body count their body bytes but
  // never send them.
  bool bodyIsUnsent() const;
  // With Content-Length framing: the body bytes that may still go out.
  std::uint64_t lengthLeft() const;
  // Marks that body bytes past the declared length are being dropped.
  void dropBodyBytes();
  // For such an answer: the head goes out once the count passes the buffer,
  // as it would for a body.
  asio::awaitable<void> countUnsentBody();
  // Gathers the head (if still unsent), the pending body bytes and then
  // `extra`, framed, into `pieces`; returns how many it used.
  std::size_t collectHeadWith(std::string_view extra, Pieces& pieces);
  asio::awaitable<void> writeHeadWith(std::string_view extra);

  Transport& transport_;
  std::unique_ptr<ParkedAnswer> parked_;
  Headers headers_;
  std::optional<Headers> lateHeaders_;
  std::string head_;     // reused for each answer's head
  std::string pending_;  // body bytes not yet sent, at most kAnswerBufferBytes
  std::string chunkPrefix_;
  int status_ = 200;
  bool statusFixed_ = false;
  bool headWritten_ = false;
  bool failed_ = false;
  bool closeAfter_ = false;
  bool lastByClient_ = false;
  bool parkingAllowed_ = false;
  bool isHead_ = false;
  bool http11_ = true;
  bool http10KeepAlive_ = false;
  Framing framing_ = Framing::None;
  std::uint64_t declaredLength_ = 0;
  std::uint64_t bodyBytes_ = 0;  // accepted from the handler
  std::uint64_t sentBytes_ = 0;  // sent as body, framing excluded
};

}  // namespace zavi::http

// Decoding the request body from the transport's buffer and reads.
#include "http/request_body.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "asio_compat.h"
#include "http/answer_writer.h"

namespace zavi::http {

namespace {

// Turns the bytes behind a request head into body data for the handler, by a counted length or
// through a ChunkedDecoder. start() sets the state for one request, read() hands out bytes until
// ended_ is set, and drain() drops what is left. Both stop at the body's end, so bytes of a
// following request stay in the transport's buffer. A failure in read() is kept in error_, which
// makes later reads fail alike and drain() return false.
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kUnexpectedEof = "unexpected EOF";
constexpr std::string_view kMalformedChunked = "malformed chunked encoding";

}  // namespace

void RequestBody::start(const RequestHead& head) {
  framing_ = head.framing;
  // Zero for chunked framing, whose length shows only chunk by chunk. Length framing starts above
  // zero, because the parser keeps None for a Content-Length of 0.
  remaining_ = head.framing == BodyFraming::Length ? head.contentLength : 0;
  chunked_ = ChunkedDecoder{};
  ended_ = head.framing == BodyFraming::None;
  expectContinue_ = head.expectContinue && head.atLeastHttp11();
  continueSent_ = false;
  error_.reset();
}

Expected<size_t> RequestBody::failWith(std::string_view message) {
  error_ = Error(std::string(message), Error::Kind::Network);
  return Unexpected(*error_);
}

// A handler may go on for long after it has read the body (an upload waits
// for its result): with nothing of a next request buffered, the read buffer
// goes back to the pool meanwhile, and the next read takes one again.
void RequestBody::end() {
  ended_ = true;
  if (transport_.buffer().empty()) transport_.buffer().release();
}

// Room for a whole trailer section beside a chunk-size line.
Task<bool> RequestBody::fill() { co_return co_await transport_.readMore(ChunkedDecoder::kMaxTrailerBytes * 2); }

Task<Expected<size_t>> RequestBody::read(std::span<char> out) {
  if (error_) co_return Unexpected(*error_);
  if (ended_ || out.empty()) co_return size_t{0};
  if (expectContinue_ && !continueSent_) {
    // Set before the send, so the line is tried at most once per request. It must precede any wait
    // for bytes: the client may hold the body back until it arrives.
    continueSent_ = true;
    if (!answer_.headWritten()) {
      std::array<std::string_view, 1> pieces{kContinue};
      if (!co_await transport_.sendAll(pieces)) co_return failWith(kUnexpectedEof);
    }
  }
  ReadBuffer& buffer = transport_.buffer();
  if (framing_ == BodyFraming::Length) {
    // With 10 bytes left, a 4096-byte `out` and 6 bytes buffered, this call returns 6 and the next
    // asks the transport for at most 4.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), remaining_));
    std::size_t n = 0;
    if (!buffer.empty()) {
      n = std::min(want, buffer.size());
      std::memcpy(out.data(), buffer.view().data(), n);
      buffer.consume(n);
    } else {
      n = co_await transport_.readInto(out.first(want));
      if (n == 0) co_return failWith(kUnexpectedEof);
    }
    remaining_ -= n;
    if (remaining_ == 0) end();
    co_return n;
  }
  // Chunked.
  while (true) {
    // The cap of out.size() keeps the memcpy below within `out`.
    ChunkedDecoder::Step step = chunked_.decode(buffer.view(), out.size());
    switch (step.status) {
      case ChunkedDecoder::Status::Data:
        std::memcpy(out.data(), step.data.data(), step.data.size());
        buffer.consume(step.consumed);
        co_return step.data.size();
      case ChunkedDecoder::Status::End:
        buffer.consume(step.consumed);
        end();
        co_return size_t{0};
      case ChunkedDecoder::Status::Invalid:
        co_return failWith(kMalformedChunked);
      case ChunkedDecoder::Status::NeedMore:
        // Finished framing is consumed even without data: the decoder has moved past it and must
        // not see it twice.
        buffer.consume(step.consumed);
        if (!co_await fill()) co_return failWith(kUnexpectedEof);
        break;
    }
  }
}

Task<bool> RequestBody::drain(std::uint64_t limit) {
  if (ended_) co_return true;
  if (error_) co_return false;
  // A known length is refused before anything is read. A chunked body is measured as it arrives:
  // chunks of 60 and 50 bytes against a limit of 100 fail during the second.
  if (framing_ == BodyFraming::Length && remaining_ > limit) co_return false;
  ReadBuffer& buffer = transport_.buffer();
  std::uint64_t drained = 0;
  while (!ended_) {
    if (framing_ == BodyFraming::Length) {
      if (buffer.empty() && !co_await transport_.readMore(kReadBufferBytes)) co_return false;
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), remaining_));
      buffer.consume(n);
      remaining_ -= n;
      // Set directly rather than through end(), so the buffer stays held.
      if (remaining_ == 0) ended_ = true;
      continue;
    }
    ChunkedDecoder::Step step = chunked_.decode(buffer.view());
    buffer.consume(step.consumed);
    switch (step.status) {
      case ChunkedDecoder::Status::Data:
        drained += step.data.size();
        if (drained > limit) co_return false;
        break;
      case ChunkedDecoder::Status::End:
        ended_ = true;
        break;
      case ChunkedDecoder::Status::Invalid:
        co_return false;
      case ChunkedDecoder::Status::NeedMore:
        if (!co_await fill()) co_return false;
        break;
    }
  }
  co_return true;
}

}  // namespace zavi::http

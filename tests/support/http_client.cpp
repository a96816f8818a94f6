// The raw loopback HTTP client.
#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "ascii.h"

namespace zavi::test {

// Sends raw request bytes over one TCP connection and parses the answers itself. fill moves
// received bytes into pending_, readResponse parses them there, and bytes past one answer stay for
// the next, so pipelined answers come out in order. closed_ is set once recv reports an end or an
// error, after which fill gives up at once. The time-out bounds each wait for the socket, not a
// whole call, so a slowly sending server can hold a read for longer. Header lookup ignores case
// and returns the first match, or an empty string.
std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalsIgnoreCase(n, name)) return v;
  }
  return {};
}

bool HttpResponse::hasHeader(std::string_view name) const { return headerCount(name) > 0; }

// Shows repeated fields, which header hides by returning only the first.
std::size_t HttpResponse::headerCount(std::string_view name) const {
  std::size_t count = 0;
  for (const auto& field : headers) count += equalsIgnoreCase(field.first, name) ? 1 : 0;
  return count;
}

HttpClient::HttpClient(std::uint16_t port, std::chrono::milliseconds timeout)
    : HttpClient("127.0.0.1", port, timeout) {}

HttpClient::HttpClient(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout)
    : timeout_(timeout) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // Accepts only dotted IPv4 addresses; host names are not resolved.
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) throw std::runtime_error("bad address " + host);
  fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd_.isOpen()) throw std::runtime_error("socket failed");
  if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
  }
  int on = 1;
  setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// On false, part of the bytes may already have been sent.
bool HttpClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    pollfd p{fd_.get(), POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(timeout_.count())) <= 0) return false;
    // Not blocking: a large send on a blocking socket would wait for the
    // whole of it, past the time-out the poll above keeps.
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      // EAGAIN means the socket buffer filled up after the poll, so the loop goes back to waiting.
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Ends only the sending side; answers can still be read.
void HttpClient::shutdownWrite() { ::shutdown(fd_.get(), SHUT_WR); }

bool HttpClient::fill() {
  if (closed_) return false;
  pollfd p{fd_.get(), POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(timeout_.count()));
  // A time-out leaves closed_ false, which is how readResponse tells it from a real end.
  if (ready <= 0) return false;
  char chunk[65536];
  ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  pending_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// n counts from the start of pending_, not from the bytes still unread, so callers pass consumed
// plus what they need.
bool HttpClient::fillAtLeast(std::size_t n) {
  while (pending_.size() < n) {
    if (!fill()) return false;
  }
  return true;
}

// consumed marks how far the answer has been parsed, and pending_ is erased only once the answer
// is complete. An Unexpected result therefore leaves the received bytes in place.
Expected<HttpResponse> HttpClient::readResponse(ReadOptions options) {
  HttpResponse response;
  std::size_t headEnd;
  while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) {
      return Unexpected(pending_.empty() ? std::string("connection closed or timed out before an answer")
                                         : "incomplete answer head: " + pending_);
    }
  }
  std::string head = pending_.substr(0, headEnd);
  std::size_t consumed = headEnd + 4;
  std::size_t lineEnd = head.find("\r\n");
  response.statusLine = head.substr(0, lineEnd);
  // "HTTP/1.1 200" is 12 characters with the code at offset 9, so this check also keeps the read
  // at offset 9 inside the string.
  if (response.statusLine.size() < 12 || response.statusLine.compare(0, 5, "HTTP/") != 0) {
    return Unexpected("bad status line: " + response.statusLine);
  }
  response.status = std::atoi(response.statusLine.c_str() + 9);
  std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    // The head was cut before its blank line, so the last header has no CRLF; pos then passes the
    // end and stops the loop.
    if (end == std::string::npos) end = head.size();
    std::string_view line(head.data() + pos, end - pos);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Unexpected("bad header line: " + std::string(line));
    response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trimOws(line.substr(colon + 1))));
    pos = end + 2;
  }
  // These answers carry no body even when they have a Content-Length, as for HEAD; waiting for one
  // would run into the time-out.
  bool noBody = options.headRequest || (response.status >= 100 && response.status < 200) || response.status == 204 ||
                response.status == 304;
  if (noBody) {
    response.raw = pending_.substr(0, consumed);
    pending_.erase(0, consumed);
    return response;
  }
  std::string te = response.header("Transfer-Encoding");
  // Tested before Content-Length, so chunked framing wins when both are present.
  if (equalsIgnoreCase(te, "chunked")) {
    response.chunked = true;
    while (true) {
      std::size_t lineEndPos;
      while ((lineEndPos = pending_.find("\r\n", consumed)) == std::string::npos) {
        if (!fill()) return Unexpected(std::string("connection ended inside a chunked body"));
      }
      std::string sizeText = pending_.substr(consumed, lineEndPos - consumed);
      // The size is hexadecimal: "1a" means 26 bytes, so 28 are needed with the CRLF after the
      // data. Parsing stops at the first other character, so an extension after ";" is ignored.
      std::size_t size = std::stoul(sizeText, nullptr, 16);
      consumed = lineEndPos + 2;
      if (size == 0) {
        // No trailers are expected from this server: just the final CRLF.
        if (!fillAtLeast(consumed + 2)) return Unexpected(std::string("connection ended before the last CRLF"));
        consumed += 2;
        break;
      }
      if (!fillAtLeast(consumed + size + 2)) return Unexpected(std::string("connection ended inside a chunk"));
      response.body.append(pending_, consumed, size);
      consumed += size + 2;
    }
  } else if (response.hasHeader("Content-Length")) {
    std::size_t length = std::stoul(response.header("Content-Length"));
    if (!fillAtLeast(consumed + length)) return Unexpected(std::string("connection ended inside the body"));
    response.body = pending_.substr(consumed, length);
    consumed += length;
  } else {
    // Without a length the body runs until the server closes. fill also returns false on a
    // time-out, hence the check of closed_ afterwards.
    while (fill()) {
    }
    if (!closed_) return Unexpected(std::string("timed out waiting for a close-delimited body to end"));
    response.body = pending_.substr(consumed);
    consumed = pending_.size();
  }
  // raw keeps the bytes as received, chunk sizes included, while body holds only the data.
  response.raw = pending_.substr(0, consumed);
  pending_.erase(0, consumed);
  return response;
}

Expected<HttpResponse> HttpClient::roundTrip(std::string_view request, ReadOptions options) {
  if (!send(request)) return Unexpected(std::string("send failed"));
  return readResponse(options);
}

bool HttpClient::waitForClose() {
  // Unread bytes mean the server sent more than the test consumed, so this is not a plain close.
  if (!pending_.empty()) return false;
  if (closed_) return true;
  pollfd p{fd_.get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout_.count())) <= 0) return false;
  char chunk[4096];
  ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
  if (n > 0) {
    // The unexpected bytes are kept, so a later read can still show them.
    pending_.append(chunk, static_cast<std::size_t>(n));
    return false;
  }
  closed_ = true;
  return true;
}

std::string HttpClient::readUntilClose() {
  // Ends on a time-out as well as on a close, returning whatever has arrived.
  while (fill()) {
  }
  std::string all = std::move(pending_);
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  pending_.clear();
  return all;
}

Expected<HttpResponse> fetch(std::uint16_t port, std::string_view request, ReadOptions options) {
  // The connection lasts for this call only, so anything the server sends after the first answer
  // is dropped.
  HttpClient client(port);
  return client.roundTrip(request, options);
}

}  // namespace zavi::test

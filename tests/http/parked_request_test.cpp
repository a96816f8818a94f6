// Requests parked by their handler (ResponseWriter::park) over real
// loopback sockets: the answer written when the wait ends, the connection
// going on after it (keep-alive, pipelined requests), a graceful stop that
// waits for a parked request, a client that left meanwhile, and a loop that
// ends first.
#include <gtest/gtest.h>

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/router.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/test_server.h"

namespace zavi::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool waitFor(const std::function<bool()>& condition) { return eventually(condition); }

class Gate;

// Waits as a real parked answer does: on a timer of the request's loop whose
// pending wait owns the request, until the gate opens it.
class GatedAnswer final : public http::ParkedAnswer {
 public:
  GatedAnswer(Gate& gate, const asio::any_io_executor& loop, std::string text)
      : gate_(gate), timer_(loop, Clock::time_point::max()), text_(std::move(text)) {}
  void startWait(http::ParkedRequestHandle request) override;
  Task<void> answer(http::ResponseWriter& response) override { co_await response.write(text_); }
  void open() {
    asio::post(timer_.get_executor(), [this] { timer_.cancel(); });
  }

 private:
  Gate& gate_;
  asio::steady_timer timer_;
  std::string text_;
};

// The parked answers in the order their requests parked.
class Gate {
 public:
  void add(GatedAnswer* answer) {
    std::lock_guard lock(mutex_);
    parked_.push_back(answer);
  }
  std::size_t parked() const {
    std::lock_guard lock(mutex_);
    return parked_.size();
  }
  // Ends the wait of the `i`th parked answer (which must not be gone).
  void open(std::size_t i) {
    std::lock_guard lock(mutex_);
    parked_.at(i)->open();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<GatedAnswer*> parked_;
};

void GatedAnswer::startWait(http::ParkedRequestHandle request) {
  gate_.add(this);
  timer_.async_wait([request = std::move(request)](const asio::error_code&) mutable {
    http::resumeParked(std::move(request));
  });
}

constexpr std::string_view kPark = "POST /park HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody";
constexpr std::string_view kHello = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";

// "/park" reads its body and parks, answering "parked <body>" once opened.
http::Router parkingRouter(Gate& gate) {
  http::Router router;
  router.handle("/park", [&gate](http::Request& request, http::ResponseWriter& w) -> Task<void> {
    std::string body;
    std::array<char, 64> chunk;
    while (auto n = co_await request.body->read(chunk)) {
      if (*n == 0) break;
      body.append(chunk.data(), *n);
    }
    if (!w.canPark()) {
      co_await w.write("cannot park");
      co_return;
    }
    w.park(std::make_unique<GatedAnswer>(gate, co_await asio::this_coro::executor, "parked " + body));
  });
  router.handle("/hello", [](http::Request&, http::ResponseWriter& w) -> Task<void> { co_await w.write("hi"); });
  // A wrapper's header, set before the handler parks, as the cross-origin
  // one does.
  router.handle("/wrapped", [&gate](http::Request&, http::ResponseWriter& w) -> Task<void> {
    w.headers().set("Access-Control-Expose-Headers", "Location");
    w.park(std::make_unique<GatedAnswer>(gate, co_await asio::this_coro::executor, "wrapped"));
  });
  return router;
}

// One loop's server with the parking routes and one client whose first
// request parks.
struct OneParked {
  // Sends `request` and waits until it has parked.
  bool sendAndPark(std::string_view request) {
    return client.send(request) && waitFor([&] { return gate.parked() == 1; });
  }
  // Lets the parked request go and reads its answer.
  auto releaseAndRead() {
    gate.open(0);
    return client.readResponse();
  }
  Gate gate;
  TestServer server{parkingRouter(gate), 1};
  HttpClient client{server.port()};
};

TEST(ParkedRequest, IsAnsweredWhenItsWaitEndsAndItsConnectionGoesOn) {
  Gate gate;
  TestServer server(parkingRouter(gate), 2);
  HttpClient client(server.port());
  ASSERT_TRUE(client.send(kPark));
  ASSERT_TRUE(waitFor([&] { return gate.parked() == 1; }));
  EXPECT_EQ(server.server().requestsInProgress(), 1u) << "a parked request is still in progress";
  gate.open(0);
  auto answer = client.readResponse();
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "parked body");
  EXPECT_EQ(answer->header("Content-Length"), "11");
  EXPECT_FALSE(answer->hasHeader("Connection"));
  auto next = client.roundTrip(kHello);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->body, "hi");
  EXPECT_TRUE(waitFor([&] { return server.server().requestsInProgress() == 0; }));
}

TEST(ParkedRequest, KeepsTheHeadersSetBeforeItParked) {
  OneParked run;
  ASSERT_TRUE(run.sendAndPark("GET /wrapped HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto answer = run.releaseAndRead();
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, "wrapped");
  EXPECT_EQ(answer->header("Access-Control-Expose-Headers"), "Location");
}

TEST(ParkedRequest, ARequestPipelinedBehindItIsAnsweredAfterIt) {
  OneParked run;
  ASSERT_TRUE(run.sendAndPark(std::string(kPark) + std::string(kHello)));
  std::this_thread::sleep_for(50ms);  // the pipelined request is not served ahead of it
  auto first = run.releaseAndRead();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->body, "parked body");
  auto second = run.client.readResponse();
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->body, "hi");
}

TEST(ParkedRequest, AnHttp10RequestIsClosedAfterItsAnswerAsAnyOther) {
  OneParked run;
  ASSERT_TRUE(run.sendAndPark("POST /park HTTP/1.0\r\nContent-Length: 2\r\n\r\nab"));
  auto answer = run.releaseAndRead();
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, "parked ab");
  EXPECT_TRUE(run.client.waitForClose());
}

TEST(ParkedRequest, AGracefulStopWaitsForItAndClosesTheConnectionAfterItsAnswer) {
  OneParked run;
  ASSERT_TRUE(run.sendAndPark(kPark));
  run.server.server().stopGracefully();
  EXPECT_EQ(run.server.server().requestsInProgress(), 1u);
  auto answer = run.releaseAndRead();
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, "parked body");
  EXPECT_EQ(answer->header("Connection"), "close");
  EXPECT_TRUE(run.client.waitForClose());
  EXPECT_TRUE(waitFor([&] { return run.server.server().requestsInProgress() == 0; }));
}

TEST(ParkedRequest, AClientThatLeftMeanwhileEndsItQuietly) {
  Gate gate;
  TestServer server(parkingRouter(gate), 1);
  {
    HttpClient client(server.port());
    ASSERT_TRUE(client.send(kPark));
    ASSERT_TRUE(waitFor([&] { return gate.parked() == 1; }));
  }
  std::this_thread::sleep_for(20ms);
  gate.open(0);
  EXPECT_TRUE(waitFor([&] { return server.server().requestsInProgress() == 0; }));
  HttpClient another(server.port());
  auto answer = another.roundTrip(kHello);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, "hi");
}

TEST(ParkedRequest, ManyParkedOnOneLoopAreEachAnsweredWithTheirOwn) {
  Gate gate;
  TestServer server(parkingRouter(gate), 1);
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<HttpClient>(server.port()));
    std::string body = "n" + std::to_string(i < 10 ? 0 : 1) + std::to_string(i % 10);
    ASSERT_TRUE(clients.back()->send("POST /park HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n" + body));
    ASSERT_TRUE(waitFor([&] { return gate.parked() == static_cast<std::size_t>(i + 1); }));
  }
  for (int i = 19; i >= 0; --i) gate.open(static_cast<std::size_t>(i));
  for (int i = 0; i < 20; ++i) {
    auto answer = clients[static_cast<std::size_t>(i)]->readResponse();
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->body, "parked n" + std::to_string(i < 10 ? 0 : 1) + std::to_string(i % 10));
  }
}

// The loop's end drops the parked request with the timer's wait that owns
// it: nothing leaks and nothing is used after it is gone (the sanitizer
// builds check both).
TEST(ParkedRequest, ALoopThatEndsFirstDropsIt) {
  Gate gate;
  auto server = std::make_unique<TestServer>(parkingRouter(gate), 1);
  HttpClient client(server->port());
  ASSERT_TRUE(client.send(kPark));
  ASSERT_TRUE(waitFor([&] { return gate.parked() == 1; }));
  server.reset();
  EXPECT_TRUE(client.waitForClose());
}

}  // namespace
}  // namespace zavi::test

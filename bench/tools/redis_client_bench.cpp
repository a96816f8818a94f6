// Load client for the Redis client: the push rate of N concurrent pushers
// spread over the event loops, and the latency of a subscription round trip
// (subscribe, confirmation, then a message published on a plain socket until
// receive() returns it).
//
//   redis_client_bench ADDRESS [pushers=50] [requests=200000] [payload bytes=3] [round trips=500]
//
// Prints "push_rate <requests/s>" and the round-trip figures in microseconds;
// bench/redis_client.sh puts them beside redis-benchmark's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "backend/redis_client.h"
#include "backend/resp.h"
#include "event_loops.h"
#include "file_descriptor.h"
#include "host_port.h"

using namespace zavi;
using namespace zavi::backend;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<long> failures{0};

Task<void> pushMany(RedisClient* client, long count, const std::string* value) {
  for (long i = 0; i < count; ++i) {
    auto r = co_await client->push("mylist", *value);
    if (!r && failures++ == 0) std::fprintf(stderr, "push failed: %s\n", r.error().message.c_str());
  }
}

// A blocking connection used as the publisher, outside the client under test.
zavi::FileDescriptor connectPlain(const std::string& address) {
  auto split = zavi::splitHostPort(address);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (!split || inet_pton(AF_INET, split->host.c_str(), &addr.sin_addr) != 1) {
    std::fprintf(stderr, "publisher: want an IPv4 host:port, not %s\n", address.c_str());
    std::exit(1);
  }
  addr.sin_port = htons(split->port);
  zavi::FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void publish(int fd, const std::string& channel, const std::string& payload) {
  std::string command = encodeCommand({"publish", channel, payload});
  if (zavi::writeAll(fd, command) != 0) std::exit(1);
  char reply[64];
  if (::read(fd, reply, sizeof reply) <= 0) std::exit(1);  // ":1\r\n"
}

struct RoundTrip {  // microseconds
  double subscribeToConfirmed;
  double publishToReceived;  // includes the publisher's own round trip
  double total;
};

Task<RoundTrip> roundTrip(RedisClient* client, int publisher, int index) {
  std::string channel = "bench-results";
  auto t0 = Clock::now();
  auto sub = co_await client->subscribe(channel);
  auto confirmed = co_await sub->awaitConfirmation();
  auto t1 = Clock::now();
  if (!confirmed) std::fprintf(stderr, "confirmation failed: %s\n", confirmed.error().message.c_str());
  // The publish blocks this loop briefly; the reply comes back only once
  // the server has queued the message to our subscription.
  publish(publisher, channel, "payload " + std::to_string(index));
  auto t2 = Clock::now();
  auto message = co_await sub->receive();
  auto t3 = Clock::now();
  if (!message) std::fprintf(stderr, "receive failed: %s\n", message.error().message.c_str());
  (void)t2;
  using us = std::chrono::duration<double, std::micro>;
  co_return RoundTrip{us(t1 - t0).count(), us(t3 - t1).count(), us(t3 - t0).count()};
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ADDRESS [pushers] [requests] [payload bytes] [round trips]\n", argv[0]);
    return 2;
  }
  std::string address = argv[1];
  long pushers = argc > 2 ? std::atol(argv[2]) : 50;
  long requests = argc > 3 ? std::atol(argv[3]) : 200000;
  std::size_t payload = argc > 4 ? static_cast<std::size_t>(std::atol(argv[4])) : 3;
  int trips = argc > 5 ? std::atoi(argv[5]) : 500;

  // ZAVI_BENCH_LOOPS picks the number of event loops (default: one per
  // processor, as the server runs).
  const char* loopCount = std::getenv("ZAVI_BENCH_LOOPS");
  EventLoops loops(loopCount ? static_cast<std::size_t>(std::atol(loopCount)) : 0);
  loops.start();
  RedisConfig config;
  config.Address = address;
  RedisClient client(loops, config);
  std::string value(payload, 'x');

  // Warm the pool so the rate measures steady-state pushes.
  {
    std::vector<std::future<void>> done;
    for (long i = 0; i < pushers; ++i)
      done.push_back(asio::co_spawn(loops.next(), pushMany(&client, 20, &value), asio::use_future));
    for (auto& f : done) f.get();
  }

  auto start = Clock::now();
  std::vector<std::future<void>> done;
  if (requests == 0) pushers = 0;
  for (long i = 0; i < pushers; ++i) {
    long count = requests / pushers + (i < requests % pushers ? 1 : 0);
    done.push_back(asio::co_spawn(loops.next(), pushMany(&client, count, &value), asio::use_future));
  }
  for (auto& f : done) f.get();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (requests > 0) {
    std::printf("push_rate %.0f\n", static_cast<double>(requests) / seconds);
    std::printf("push_failures %ld\n", failures.load());
  }
  if (trips == 0) return 0;

  const zavi::FileDescriptor publisher = connectPlain(address);
  std::vector<double> confirm, receive, total;
  for (int i = 0; i < trips; ++i) {
    auto trip = asio::co_spawn(loops.at(0), roundTrip(&client, publisher.get(), i), asio::use_future).get();
    confirm.push_back(trip.subscribeToConfirmed);
    receive.push_back(trip.publishToReceived);
    total.push_back(trip.total);
  }
  std::printf("subscribe_confirmed_us p50 %.0f p99 %.0f\n", percentile(confirm, 0.5), percentile(confirm, 0.99));
  std::printf("publish_received_us p50 %.0f p99 %.0f\n", percentile(receive, 0.5), percentile(receive, 0.99));
  std::printf("subscribe_to_message_us p50 %.0f p99 %.0f\n", percentile(total, 0.5), percentile(total, 0.99));
  loops.stop();
  return 0;
}

// Hostile forms against the real binary: many tiny parts, a part of
// countless header lines, parts of huge dispositions, a disposition of
// countless parameters. Each is refused with "multipart: message too large"
// once it reaches the form's limits, and the front end's peak resident
// memory (VmHWM) for N of them at once stays within N times what one form
// may hold (its memory budget and the allowance beyond it).
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "file_descriptor.h"
#include "upload/multipart.h"
#include "zavi_process.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZAVI_TEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZAVI_TEST_ADDRESS_SANITIZER 1
#endif
#endif

namespace zavi::test {
namespace {

constexpr int kConcurrentUploads = 16;
constexpr std::uint64_t kFormHolds = upload::kFormMemoryBudget + upload::kFormValueAllowance;

// Sets the peak back to the present resident size; false where the kernel
// does not allow it.
bool resetPeak(pid_t pid) {
  const FileDescriptor fd = openFile(("/proc/" + std::to_string(pid) + "/clear_refs").c_str(), O_WRONLY | O_CLOEXEC);
  return fd.isOpen() && writeAll(fd.get(), "5") == 0;
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

std::string partHead(std::string_view disposition, std::string_view moreHeaders = "") {
  return "--" + std::string(kBoundary) + "\r\nContent-Disposition: " + std::string(disposition) + "\r\n" +
         std::string(moreHeaders) + "\r\n";
}

std::string closing() { return "--" + std::string(kBoundary) + "--\r\n"; }

struct HostileForm {
  const char* label;
  std::string body;
};

std::vector<HostileForm> hostileForms() {
  const std::string tiny = partHead("form-data; name=\"f\"; filename=\"a\"") + "x\r\n";
  const std::string hugeName = partHead("form-data; name=\"" + std::string(10u << 20, 'n') + "\"") + "v\r\n";
  std::string params;
  for (int i = 0; params.size() < (10u << 20); ++i) params += "; p" + std::to_string(i) + "=v";
  return {
      {"64 MiB of tiny parts", repeat(tiny, (64u << 20) / tiny.size()) + closing()},
      {"10 MiB of header lines in one part",
       partHead("form-data; name=\"file\"; filename=\"a\"", repeat("X-A: b\r\n", (10u << 20) / 8)) + "x\r\n" +
           closing()},
      {"parts with 10 MiB dispositions", repeat(hugeName, 6) + closing()},
      {"a disposition of 10 MiB of parameters",
       partHead("form-data; name=\"file\"; filename=\"a\"" + params) + "x\r\n" + closing()},
  };
}

// One upload of `body`: the body goes out on a thread of its own (the
// server may answer and close long before it is all sent), the answer is
// read meanwhile.
Expected<HttpResponse> uploadHostile(const std::string& body) {
  HttpClient client(kZaviPort, std::chrono::seconds(60));
  const std::string head = "POST /upload HTTP/1.1\r\nHost: test\r\nContent-Type: " + multipartContentType() +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  std::thread sender([&] { (void)(client.send(head) && client.send(body)); });
  auto answer = client.readResponse();
  client.shutdownWrite();
  sender.join();
  return answer;
}

TEST(FormMemory, HostileFormsStayWithinWhatAFormMayHold) {
  START_ZAVI(zavi);
  for (const HostileForm& form : hostileForms()) {
    SCOPED_TRACE(form.label);
    const bool reset = resetPeak(zavi.pid());
    const long before = readStatusKib(zavi.pid(), reset ? "VmRSS" : "VmHWM");
    std::vector<std::thread> clients;
    std::vector<Expected<HttpResponse>> answers(kConcurrentUploads, Unexpected(Error("no answer")));
    for (int i = 0; i < kConcurrentUploads; ++i)
      clients.emplace_back([&, i] { answers[i] = uploadHostile(form.body); });
    for (std::thread& client : clients) client.join();
    const long peak = readStatusKib(zavi.pid(), "VmHWM");

    for (const auto& answer : answers) {
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(answer->body, failurePage("", "multipart: message too large"));
    }
    const long grown = peak - before;
    const long bound = static_cast<long>(kConcurrentUploads * kFormHolds / 1024);
    std::printf("%-40s peak %ld KiB, %ld KiB above the start (bound %ld KiB)\n", form.label, peak, grown, bound);
#ifndef ZAVI_TEST_ADDRESS_SANITIZER
    EXPECT_LE(grown, bound) << kConcurrentUploads << " uploads at once";
#endif
  }
  EXPECT_EQ(zavi.source().entries().size(), 0u);
}

}  // namespace
}  // namespace zavi::test

// FileDescriptor closes what it holds exactly once, and the whole-buffer
// calls go on across short transfers and report failures as errno values.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "file_descriptor.h"

namespace zavi {
namespace {

bool isOpenDescriptor(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct Pipe {
  FileDescriptor read;
  FileDescriptor write;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
};

TEST(FileDescriptor, ClosesOnDestructionAndReplacementButNotAfterRelease) {
  int first = -1;
  int second = -1;
  {
    Pipe pipe;
    first = pipe.read.get();
    second = pipe.write.get();
    FileDescriptor moved(std::move(pipe.read));
    EXPECT_FALSE(pipe.read.isOpen());
    EXPECT_EQ(moved.get(), first);
    moved = std::move(pipe.write);  // closes `first`
    EXPECT_FALSE(isOpenDescriptor(first));
    EXPECT_TRUE(isOpenDescriptor(second));
  }
  EXPECT_FALSE(isOpenDescriptor(second));

  Pipe pipe;
  const int kept = pipe.read.release();
  EXPECT_FALSE(pipe.read.isOpen());
  EXPECT_TRUE(isOpenDescriptor(kept));
  ::close(kept);
}

TEST(FileDescriptor, CloseReportsAndHoldsNothingAfterwards) {
  Pipe pipe;
  const int fd = pipe.read.get();
  EXPECT_EQ(pipe.read.close(), 0);
  EXPECT_FALSE(pipe.read.isOpen());
  EXPECT_FALSE(isOpenDescriptor(fd));
  EXPECT_EQ(pipe.read.close(), 0);  // nothing held, nothing closed twice

  FileDescriptor failed(-5);
  EXPECT_FALSE(failed.isOpen());
}

TEST(FileDescriptor, OpenFileSetsErrnoWhenItFails) {
  errno = 0;
  const FileDescriptor missing = openFile("/nonexistent-zavi-folder/file", O_RDONLY | O_CLOEXEC);
  EXPECT_FALSE(missing.isOpen());
  EXPECT_EQ(errno, ENOENT);
}

// A pipe holds 64 KiB, so writing 1 MiB takes many short writes while the
// other end reads it in pieces of its own.
TEST(FileDescriptor, WholeBufferTransfersGoOnAcrossShortOnes) {
  Pipe pipe;
  std::string sent(1 << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 251);
  int written = -1;
  std::thread writer([&] {
    written = writeAll(pipe.write.get(), sent);
    pipe.write.reset();
  });
  std::string received(sent.size() + 10, '\0');
  const ssize_t n = readAll(pipe.read.get(), std::span(received.data(), received.size()));
  writer.join();
  EXPECT_EQ(written, 0);
  ASSERT_EQ(n, static_cast<ssize_t>(sent.size()));  // short only at the end of the file
  received.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(received, sent);
}

TEST(FileDescriptor, ReadAllAtReadsFromTheOffsetAndLeavesTheFileOffsetAlone) {
  const std::string path = testing::TempDir() + "zavi_read_all_at";
  {
    const FileDescriptor file = openFile(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_EQ(writeAll(file.get(), "0123456789"), 0);
  }
  const FileDescriptor file = openFile(path.c_str(), O_RDONLY | O_CLOEXEC);
  char bytes[8] = {};
  ASSERT_EQ(readAllAt(file.get(), std::span(bytes, 4), 3), 4);
  EXPECT_EQ(std::string(bytes, 4), "3456");
  ASSERT_EQ(readAllAt(file.get(), std::span(bytes, 8), 7), 3);  // short only at the end
  EXPECT_EQ(std::string(bytes, 3), "789");
  EXPECT_EQ(readAll(file.get(), std::span(bytes, 2)), 2);
  EXPECT_EQ(std::string(bytes, 2), "01");
  ::unlink(path.c_str());
}

TEST(FileDescriptor, WholeBufferTransfersReportErrnoValues) {
  Pipe pipe;
  char byte = 0;
  EXPECT_EQ(readAll(pipe.write.get(), std::span(&byte, 1)), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(writeAll(pipe.read.get(), "x"), EBADF);

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  FileDescriptor mine(pair[0]);
  { const FileDescriptor peer(pair[1]); }  // the peer goes away
  // With send's MSG_NOSIGNAL the test process sees EPIPE, not SIGPIPE.
  EXPECT_EQ(sendAll(mine.get(), "to nobody"), EPIPE);
}

}  // namespace
}  // namespace zavi

// Where the tests find the public test corpora kept in tests/corpora (each
// folder with its licence and a README on its origin).
//
// A corpus test that cannot find its folder would otherwise read zero rows
// and fail on a count, which says nothing about the cause; corpusPath makes
// the missing folder the first failure the test reports. Header-only because
// the folder's location comes from ZAVI_CORPORA_DIR, which the build defines
// for the test binaries.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace zavi::test {

// The path of corpus folder `name` ("mime-sniff", "http-requests", ...).
// When it is not a readable folder the running test fails with "corpus
// folder PATH is missing" and the path is returned all the same, so the
// caller's reads find nothing.
inline std::string corpusPath(std::string_view name) {
  std::string path = std::string(ZAVI_CORPORA_DIR) + "/" + std::string(name);
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
    ADD_FAILURE() << "corpus folder " << path << " is missing";
  return path;
}

}  // namespace zavi::test

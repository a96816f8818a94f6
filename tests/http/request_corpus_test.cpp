// The raw-request corpus (llhttp and Http11Probe cases) against the parser
// and chunked decoder, fed whole, byte by byte and in uneven pieces, as a
// connection would see them: what the corpus calls invalid must never be
// served, what it calls valid must be served, and a truncated request must
// never count as complete.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "http/request_parser.h"
#include "support/corpus.h"

namespace zavi::http {
namespace {

struct CorpusRow {
  std::string file;
  std::string expected;
  std::string note;
  std::string level;
};

std::vector<CorpusRow> readIndex() {
  std::vector<CorpusRow> rows;
  std::ifstream index(test::corpusPath("http-requests") + "/index.tsv");
  std::string line;
  std::getline(index, line);  // column names
  while (std::getline(index, line)) {
    std::vector<std::string> columns;
    std::stringstream split(line);
    std::string column;
    while (std::getline(split, column, '\t')) columns.push_back(column);
    if (columns.size() < 5) continue;
    rows.push_back(CorpusRow{columns[0], columns[1], columns[2], columns[4]});
  }
  return rows;
}

std::string readFile(const std::string& name) {
  std::ifstream in(test::corpusPath("http-requests") + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the server makes of a byte stream.
struct Outcome {
  int served = 0;               // requests answered normally (or by the table's own 4xx)
  int tableRefused = 0;         // "*" with a method other than OPTIONS, CONNECT to a host
  bool refused = false;         // a raw 400/431 from the parser or the body decoder
  RequestError error = RequestError::None;
  bool incomplete = false;      // the stream ended inside a request
};

// Runs the connection's reading rules over `all`, delivering `step` bytes at
// a time.
Outcome simulate(std::string_view all, std::size_t step) {
  Outcome outcome;
  std::size_t available = std::min(step, all.size());
  auto deliverMore = [&] {
    if (available == all.size()) return false;
    available = std::min(available + step, all.size());
    return true;
  };
  std::size_t pos = 0;
  RequestHeadParser parser;
  RequestHead head;
  while (true) {
    parser.reset();
    ParseStatus status;
    while ((status = parser.parse(all.substr(pos, available - pos), head)) == ParseStatus::NeedMore) {
      if (!deliverMore()) {
        outcome.incomplete = available > pos;
        return outcome;
      }
    }
    if (status == ParseStatus::Invalid) {
      outcome.refused = true;
      outcome.error = parser.error();
      return outcome;
    }
    pos += head.length;
    bool closes = head.connectionClose || (!head.atLeastHttp11() && !head.connectionKeepAlive);
    if (head.framing == BodyFraming::Length) {
      while (available - pos < head.contentLength) {
        if (!deliverMore()) {
          outcome.incomplete = true;
          return outcome;
        }
      }
      pos += head.contentLength;
    } else if (head.framing == BodyFraming::Chunked) {
      ChunkedDecoder decoder;
      while (true) {
        auto result = decoder.decode(all.substr(pos, available - pos));
        pos += result.consumed;
        if (result.status == ChunkedDecoder::Status::End) break;
        if (result.status == ChunkedDecoder::Status::Invalid) {
          outcome.refused = true;
          return outcome;
        }
        if (result.status == ChunkedDecoder::Status::NeedMore && !deliverMore()) {
          outcome.incomplete = true;
          return outcome;
        }
      }
    }
    bool authorityConnect = head.method == "CONNECT" && !head.target.starts_with("/");
    if ((head.target == "*" && head.method != "OPTIONS") || authorityConnect) {
      ++outcome.tableRefused;
    } else {
      ++outcome.served;
    }
    if (closes || head.target == "*" || pos == all.size()) {
      // Bytes after a closing request are never read.
      return outcome;
    }
  }
}

// Cases this server treats otherwise than the corpus, each for a reason.
const std::map<std::string, std::string>& deliberateDifferences() {
  static const std::map<std::string, std::string> cases = {
      // The header budget is 1 MiB + 4 KiB; these heads fit within it.
      {"http11probe/MAL-LONG-URL.http", "100 KB target fits the 1 MiB + 4 KiB head budget"},
      {"http11probe/MAL-LONG-HEADER-VALUE.http", "100 KB field value fits the head budget"},
      {"http11probe/MAL-MANY-HEADERS.http", "10,000 fields fit the head budget"},
      {"http11probe/MAL-LONG-HEADER-NAME.http", "100 KB field name fits the head budget"},
      {"http11probe/MAL-LONG-METHOD.http", "100 KB method fits the head budget"},
      // Codings other than chunked are not decoded, so they are refused.
      {"llhttp/llhttp-transfer-encoding-0754.http", "deflate is not decoded: refused rather than mis-read"},
      {"llhttp/llhttp-transfer-encoding-0796.http", "deflate is not decoded: refused rather than mis-read"},
      // "#" is not a request-target character; the request also lacks Host,
      // so it gets a 400 either way.
      {"llhttp/llhttp-uri-0168.http", "fragment in the target is refused"},
  };
  return cases;
}

bool isHardAssertion(const CorpusRow& row) {
  if (row.file.starts_with("llhttp/")) return !row.note.starts_with("LLHTTP-SPECIFIC");
  return row.level.starts_with("required");
}

std::string verdict(const CorpusRow& row, const Outcome& o) {
  if (row.expected == "ok") {
    // An HTTP/1.1 request without Host parses, but must get a 400.
    if (o.refused && o.error != RequestError::MissingHost) return "refused a valid request";
    if (!o.refused && o.served + o.tableRefused == 0) return "served nothing";
    return "";
  }
  if (row.expected == "error") {
    // Refused, or never complete: the connection closes without serving it
    // (the few heads that only fail once their last line is checked).
    if (o.refused || o.tableRefused > 0 || o.incomplete) return "";
    return "served an invalid request";
  }
  if (row.expected == "incomplete") {
    if (o.incomplete || o.refused || o.served + o.tableRefused == 0) return "";
    return "took a truncated request as complete";
  }
  return "";  // "either": only checked for crashes and hangs
}

TEST(RequestCorpus, VerdictsHoldInEverySplit) {
  std::vector<CorpusRow> rows = readIndex();
  ASSERT_GT(rows.size(), 250u);
  const auto& differences = deliberateDifferences();
  std::set<std::string> differencesSeen;
  int checked = 0;
  for (const CorpusRow& row : rows) {
    std::string bytes = readFile(row.file);
    std::vector<std::size_t> steps = {bytes.size() + 1, 997, 7};
    if (bytes.size() <= 4096) steps.push_back(1);
    std::string firstVerdict;
    for (std::size_t step : steps) {
      Outcome o = simulate(bytes, std::max<std::size_t>(step, 1));
      std::string v = verdict(row, o);
      if (step == steps.front()) firstVerdict = v;
      // However the bytes are split, the outcome is the same.
      Outcome whole = simulate(bytes, bytes.size() + 1);
      EXPECT_EQ(o.served, whole.served) << row.file << " step " << step;
      EXPECT_EQ(o.refused, whole.refused) << row.file << " step " << step;
      EXPECT_EQ(o.error, whole.error) << row.file << " step " << step;
    }
    if (!isHardAssertion(row)) {
      // Preferences and one parser's own rules: reported, not asserted.
      if (!firstVerdict.empty()) std::cout << "soft difference: " << row.file << ": " << firstVerdict << "\n";
      continue;
    }
    ++checked;
    if (differences.count(row.file)) {
      differencesSeen.insert(row.file);
      EXPECT_NE(firstVerdict, "") << row.file << " now agrees with the corpus; drop it from the list";
      continue;
    }
    EXPECT_EQ(firstVerdict, "") << row.file << " (" << row.expected << "): " << row.note;
  }
  EXPECT_EQ(differencesSeen.size(), differences.size());
  EXPECT_GT(checked, 150);
}

}  // namespace
}  // namespace zavi::http

// The settings record, read once from the environment at start-up.
//
// Values are copied verbatim: not trimmed, validated or defaulted. A wrong
// value shows only where it is used (a missing folder fails uploads with the
// file system's message; a wrong Redis address fails the Redis operations).
#pragma once

#include <string>

namespace zavi {

struct RedisConfig {
  std::string Address;   // host and port joined by ":"; empty means unreachable
  std::string Password;  // empty means no "auth" is sent
};

struct Config {
  std::string SourceFolder;   // uploads are written here; empty = working directory
  std::string TargetFolder;   // served under "/i/"; empty = working directory
  RedisConfig Redis;
  std::string ImageQueue;     // the task queue's key is "queue:" + ImageQueue
  std::string ResultChannel;  // the channel results are published on
};

// Reads ZAVI_SOURCE_FOLDER, ZAVI_TARGET_FOLDER, ZAVI_REDIS_ADDRESS,
// ZAVI_REDIS_PASSWORD, ZAVI_REDIS_IMAGE_QUEUE and ZAVI_REDIS_RESULT_CHANNEL.
// An unset variable gives the empty text. Cannot fail.
Config loadConfig();

}  // namespace zavi

// Fills Config from the process environment.
#include "config.h"

#include "environment.h"

namespace zavi {

// Gathers six environment variables into one record by way of readVariable, so an unset variable
// and an empty one both arrive as empty text.
Config loadConfig() {
  Config config;
  config.SourceFolder = readVariable("ZAVI_SOURCE_FOLDER");
  config.TargetFolder = readVariable("ZAVI_TARGET_FOLDER");
  config.Redis.Address = readVariable("ZAVI_REDIS_ADDRESS");
  config.Redis.Password = readVariable("ZAVI_REDIS_PASSWORD");
  config.ImageQueue = readVariable("ZAVI_REDIS_IMAGE_QUEUE");
  config.ResultChannel = readVariable("ZAVI_REDIS_RESULT_CHANNEL");
  return config;
}

}  // namespace zavi

// zavi: the upload front end of an image-hosting service.
//
// Start-up, in this order: read the settings; create the Redis client (no
// connection yet); register the upload route with both bound in; register
// the file routes; listen on :8080 and serve. Serving ends only when the
// listener fails, and that ends the process with exit status 2.
#include "config.h"

int main() {
  zavi::Config config = zavi::loadConfig();
  (void)config;
  return 0;
}

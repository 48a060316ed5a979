// The handshake's accept value against known pairs.
#include <gtest/gtest.h>

#include "Middlewares/wsAccept.h"

namespace {

// Each row pairs a handshake key with its expected accept value, and the rows include an empty
// key.
TEST(WebSocketAccept, KnownKeys) {
  struct Row {
    const char* name;
    const char* key;
    const char* accept;
  } rows[] = {
      {"rfc6455_sample", "dGhlIHNhbXBsZSBub25jZQ==", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
      {"empty_key", "", "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w="},
      {"bytes_1_to_16", "AQIDBAUGBwgJCgsMDQ4PEA==", "C/0nmHhBztSRGR1CwL6Tf4ZjwpY="},
      {"random_key", "x3JJHMbDL1EzLkh9GBhXDw==", "HSmrc0sMlYUkAGmm5OPpG2HaGWk="},
  };
  // EXPECT_EQ does not stop the test, so every row is checked, and the streamed name tells which
  // row failed.
  for (const auto& row : rows) EXPECT_EQ(Middlewares::WebSocketAccept(row.key), row.accept) << row.name;
}

}  // namespace

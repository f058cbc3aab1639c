#include <gtest/gtest.h>
TEST(S3, Placeholder) {}

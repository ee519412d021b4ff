#include <gtest/gtest.h>
TEST(LmProgram, Placeholder) {}

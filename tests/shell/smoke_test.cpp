/*
 * Checks that the asset lookup finds something for the path "/index.html".
 */
#include <gtest/gtest.h>
#include "shell/assets.hpp"
TEST(Smoke, MainPage) { EXPECT_TRUE(quillora::shell::assets::get("/index.html")); }

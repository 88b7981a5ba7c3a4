#include "platform/locale.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

TEST(Locale, NamesTheCodePageInTheFormTheConversionsTake) {
  const char* cs = plocale_CodesetName();
  ASSERT_NE(cs, nullptr);
  const std::string name = cs;
#if defined(_WIN32)
  // The system code page: "UTF-8" or "CP" and its number.
  EXPECT_TRUE(name == "UTF-8" || std::regex_match(name, std::regex("CP[0-9]{3,5}"))) << name;
#else
  EXPECT_FALSE(name.empty());
#endif
  EXPECT_EQ(std::string(plocale_CodesetName()), name);
}

}  // namespace

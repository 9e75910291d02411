// Who the program says it is: the name, the version and the notice shown in the root
// command's help, by the version command, in the serve banner and in the SSH banner.
#pragma once

#include <string>
#include <string_view>

namespace cmd {

inline constexpr std::string_view kProductName = "Velorinth Wickerlight!";
inline constexpr std::string_view kVersion = "3.0.3";

// Twelve capital lines joined by line feeds, no line feed at the end: a personal-use
// statement, then a warranty disclaimer.
inline constexpr std::string_view kNotice =
    "VELORINTH WICKERLIGHT IS LICENSED FOR PERSONAL USE\n"
    "ONLY: YOU MAY RUN IT ON COMPUTERS THAT YOU OWN OR\n"
    "CONTROL TO SHARE YOUR OWN FILES WITH YOURSELF AND\n"
    "WITH THE PEOPLE YOU KNOW. ANY COMMERCIAL, RESALE OR\n"
    "HOSTED USE NEEDS SEPARATE WRITTEN PERMISSION FIRST.\n"
    "THIS PROGRAM COMES \"AS IS\", WITH NO WARRANTY OF ANY\n"
    "KIND, EXPRESS OR IMPLIED, INCLUDING ANY WARRANTY OF\n"
    "MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE,\n"
    "SECURITY OR NONINFRINGEMENT. THE AUTHORS ARE NOT\n"
    "LIABLE FOR ANY CLAIM, DAMAGE, LOSS OF DATA OR OTHER\n"
    "LIABILITY THAT ARISES FROM USING THIS PROGRAM OR\n"
    "FROM ANY OTHER DEALINGS WITH IT, HOWEVER CAUSED.";

static_assert(kNotice.size() == 608, "the notice is 608 characters long");

// "%s v%s\n\n%s\n": the root command's long description and the SSH authentication banner.
inline std::string BannerText() {
  std::string s;
  s.append(kProductName).append(" v").append(kVersion).append("\n\n").append(kNotice).append("\n");
  return s;
}

}  // namespace cmd

#pragma once
// The firmware packer's command line, shared by `vantrel-pack` and
// `vantrel-flash pack` so the two can never disagree.
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// Exit codes: 0 written, 1 packing or file error, 2 bad command line.
constexpr int kPackExitFailure = 1;
constexpr int kPackExitUsage = 2;

// `args` are the options after the program (or subcommand) name; `program`
// is how the usage text names the command.
int RunPackCommand(const std::vector<std::string>& args, std::string_view program, std::ostream& out,
                   std::ostream& err);

std::string PackUsage(std::string_view program);

}  // namespace cli

#include "control/cmdargs.h"

#include <cstdlib>
#include <iostream>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "base/config.h"

namespace velmo::control {

namespace {

// The parser, bound to a. Flags take no value: "--de=1" is an error.
std::unique_ptr<CLI::App> newParser(const std::string& program, CmdArgs& a) {
  auto app = std::make_unique<CLI::App>("", program);
  app->set_help_flag("-h,--help", "显示帮助信息");
  app->add_flag("--escalate", a.Escalate, "提权执行")->disable_flag_override();
  app->add_flag("--de", a.DontEscalate, "禁止提权执行")->disable_flag_override();
  app->add_flag("-v,--version", a.Version, "查看当前版本")->disable_flag_override();
  // Unknown words are collected, not refused: they are reported below.
  app->allow_extras();
  return app;
}

bool isOptionWord(const std::string& w) { return w.size() > 1 && w[0] == '-'; }

std::string programName(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return "velmo";
  auto slash = argv[0].rfind('/');
  return slash == std::string::npos ? argv[0] : argv[0].substr(slash + 1);
}

}  // namespace

std::string FormatCmdArgs(const CmdArgs& a) {
  return fmt::format("{{Escalate:{} DontEscalate:{} Version:{}}}", a.Escalate, a.DontEscalate, a.Version);
}

std::string VersionLine(std::string_view version) { return fmt::format("版本号: V{}\n", version); }

std::string Usage(const std::string& program) {
  CmdArgs unused;
  return newParser(program, unused)->help();
}

BootArgs parseBootArgs(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  BootArgs result;
  const std::string program = programName(argv);
  // Word by word, so that parsing stops at the first unknown option with the
  // options before it in force. The flags take no values, so a word never
  // depends on the next one.
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& word = argv[i];
    if (word == "--") break;
    CmdArgs a;
    auto app = newParser(program, a);
    try {
      // "-v=1" would read as "-v" and an unknown "-=1"; it is a value given
      // to a flag, like "--version=1".
      if (word.size() > 2 && word[0] == '-' && word[1] != '-' && word[2] == '=' &&
          app->get_option_no_throw(std::string("-") + word[1]) != nullptr) {
        throw CLI::ArgumentMismatch::FlagOverride(word.substr(1, 1));
      }
      app->parse(std::vector<std::string>{word});
    } catch (const CLI::CallForHelp&) {
      out << app->help();
      result.outcome = BootArgs::Outcome::Help;
      return result;
    } catch (const CLI::ParseError& e) {
      err << e.what() << "\n";
      err << "解析参数错误: " << e.what() << "\n";
      result.outcome = BootArgs::Outcome::Failed;
      return result;
    }
    result.args.Escalate |= a.Escalate;
    result.args.DontEscalate |= a.DontEscalate;
    result.args.Version |= a.Version;
    std::vector<std::string> unknown;
    for (const auto& extra : app->remaining()) {
      if (isOptionWord(extra)) unknown.push_back(extra);
    }
    if (!unknown.empty()) {
      err << CLI::ExtrasError(unknown).what() << "\n";
      break;
    }
  }
  if (result.args.Version) {
    out << VersionLine(base::BuildVersion());
    result.outcome = BootArgs::Outcome::Version;
  }
  return result;
}

CmdArgs ParseBootArgs(int argc, char** argv) {
  std::vector<std::string> words;
  for (int i = 0; i < argc; ++i) words.emplace_back(argv[i] != nullptr ? argv[i] : "");
  BootArgs b = parseBootArgs(words, std::cout, std::cerr);
  std::cout.flush();
  switch (b.outcome) {
    case BootArgs::Outcome::Run:
      break;
    case BootArgs::Outcome::Help:
    case BootArgs::Outcome::Version:
      std::exit(0);
    case BootArgs::Outcome::Failed:
      std::exit(1);
  }
  return b.args;
}

}  // namespace velmo::control

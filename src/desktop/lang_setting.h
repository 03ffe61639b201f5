// The texts of the tray, menus and desktop notices, chosen by the stored
// "lang" setting.
#pragma once

#include <string>
#include <string_view>

namespace velmo::desktop {

struct LangSetting {
  std::string Name;
  std::string Open;
  std::string Close;
  std::string Copy;
  std::string Paste;
  std::string Cut;
  std::string SelectAll;
  // The tray's state line and the notices of a tunnel that ended unasked.
  std::string Connected;
  std::string NotConnected;
  std::string Ended;
  std::string ReconnectFailed;
};

// Chinese only for exactly "zh-CN"; any other value, its case variants
// included, gives English.
LangSetting LangSettingFor(std::string_view lang);

}  // namespace velmo::desktop

/*
 * Returns one of two fixed sets of texts by value, comparing lang byte for byte.
 */
#include "desktop/lang_setting.h"

namespace velmo::desktop {

LangSetting LangSettingFor(std::string_view lang) {
  if (lang == "zh-CN") {
    return {.Name = "Velmo移动办公",
            .Open = "打开主程序",
            .Close = "退出",
            .Copy = "拷贝",
            .Paste = "粘贴",
            .Cut = "剪切",
            .SelectAll = "全选",
            .Connected = "已连接",
            .NotConnected = "未连接",
            .Ended = "VPN 连接已断开",
            .ReconnectFailed = "VPN 重新连接失败"};
  }
  // A new LangSetting field needs a text in both sets, since a field not named in the braces is
  // left empty; the names must follow declaration order.
  return {.Name = "Velmo Mobile Office",
          .Open = "Open",
          .Close = "Exit",
          .Copy = "Copy",
          .Paste = "Paste",
          .Cut = "Cut",
          .SelectAll = "Select All",
          .Connected = "Connected",
          .NotConnected = "Not connected",
          .Ended = "VPN connection lost",
          .ReconnectFailed = "VPN reconnection failed"};
}

}  // namespace velmo::desktop

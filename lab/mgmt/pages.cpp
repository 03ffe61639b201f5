/*
 * Builds complete HTML documents as strings and keeps no state between calls. Each public page
 * function puts together a body, and page() wraps it with the head and the common style. The body
 * passes through unchanged, so outside values have to be escaped while it is built: HtmlEscape for
 * text and attributes, a JSON string for the script. The WeChat page draws its picture with QrSvg
 * as inline SVG, so it loads no image.
 */
#include "pages.h"

#include <qrencode.h>

#include <nlohmann/json.hpp>

namespace velmo::mgmt {

namespace {

const char* kStyle =
    "body{font-family:'Noto Sans CJK SC',sans-serif;margin:0;padding:24px;color:#1f2d3d;background:#fff}"
    "h1{font-size:20px;margin:0 0 16px}p,li{font-size:14px;line-height:1.7}"
    ".box{max-width:420px;margin:0 auto;text-align:center}.qr svg{width:220px;height:220px}"
    "button{font-size:16px;padding:8px 32px;border:0;border-radius:4px;background:#07c160;color:#fff;cursor:pointer}"
    "label{display:block;margin:12px 0 4px;font-size:14px}select,textarea,input{width:100%;box-sizing:border-box;"
    "font-size:14px;padding:6px}textarea{height:120px}.err{color:#c0392b}";

// Only title is escaped here. lang and body go in as they are, so body must already be finished
// markup: raw outside text in it would be read as tags.
std::string page(const std::string& lang, const std::string& title, const std::string& body) {
  return "<!doctype html><html lang=\"" + lang + "\"><head><meta charset=\"utf-8\"><title>" + HtmlEscape(title) +
         "</title><meta name=\"viewport\" content=\"width=device-width\"><style>" + kStyle + "</style></head><body>" +
         body + "</body></html>";
}

// Tells the embedding window how tall the page is, so its frame can follow.
const char* kHeightScript =
    "<script>function h(){parent.postMessage({velmoPageHeight:document.documentElement.scrollHeight},'*')}"
    "addEventListener('load',h);addEventListener('resize',h)</script>";

}  // namespace

// Going byte by byte suits UTF-8, since no byte of a multi-byte character equals one of the five
// ASCII characters replaced here. Both quote signs are covered, so the result also fits a quoted
// attribute. Escape once, at the point of insertion: a second pass would show the entities to the
// reader.
std::string HtmlEscape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string QrSvg(const std::string& text) {
  // Version 0 lets the library take the smallest symbol that holds the text at error level M, and
  // the last argument keeps upper and lower case apart.
  QRcode* qr = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (!qr) return {};
  // The quiet zone is the blank margin that QR readers need on each side. The smallest symbol is
  // 21 modules wide, which gives size = 21 + 2 * 4 = 29 units in the viewBox.
  const int n = qr->width, quiet = 4, size = n + 2 * quiet;
  std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + std::to_string(size) + " " +
                    std::to_string(size) + "\" shape-rendering=\"crispEdges\"><rect width=\"100%\" height=\"100%\" " +
                    "fill=\"#fff\"/><path fill=\"#000\" d=\"";
  // The lowest bit of a data byte tells whether the module is dark. Each dark module becomes a 1
  // by 1 square shifted by the margin, so x = 0, y = 2 gives M4 6h1v1h-1z.
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      if (qr->data[y * n + x] & 1)
        out += "M" + std::to_string(x + quiet) + " " + std::to_string(y + quiet) + "h1v1h-1z";
  out += "\"/></svg>";
  QRcode_free(qr);
  return out;
}

std::string PrivacyPage(bool english) {
  if (english)
    return page("en-US", "Privacy Policy",
                "<h1>Velmo Mobile Office Privacy Policy</h1><p>This is the lab's privacy policy.</p><ul>"
                "<li>We keep your account, display name, e-mail address and phone number to sign you in.</li>"
                "<li>The description of your computer (name, system, address) is kept per account to authorise "
                "devices.</li><li>Nothing is passed to third parties.</li></ul>" +
                    std::string(kHeightScript));
  return page("zh-CN", "隐私政策",
              "<h1>Velmo移动办公隐私政策</h1><p>本页为实验环境的隐私政策。</p><ul>"
              "<li>我们保存您的账号、姓名、邮箱和手机号，用于登录。</li>"
              "<li>您的电脑信息（名称、系统、地址）按账号保存，用于设备授权。</li>"
              "<li>我们不向第三方提供任何信息。</li></ul>" +
                  std::string(kHeightScript));
}

std::string AgreementPage(bool english) {
  if (english)
    return page("en-US", "User Agreement",
                "<h1>Velmo Mobile Office User Agreement</h1><p>This is the lab's user agreement.</p><ul>"
                "<li>Accounts are opened by the network administrator.</li>"
                "<li>Use the mobile office network for work only.</li>"
                "<li>Keep your password to yourself; report a lost device to the administrator.</li></ul>" +
                    std::string(kHeightScript));
  return page("zh-CN", "用户协议",
              "<h1>Velmo移动办公用户许可协议</h1><p>本页为实验环境的用户协议。</p><ul>"
              "<li>账号由网络管理员开通。</li><li>移动办公网络仅用于工作。</li>"
              "<li>请妥善保管密码；设备丢失请联系网络管理员。</li></ul>" +
                  std::string(kHeightScript));
}

// The ticket comes back in a hidden field, which is how the POST handler knows whose feedback it
// is. The field names and the option values 1 to 3 must stay in step with the checks in that
// handler.
std::string FeedbackPage(const std::string& ticket, bool english) {
  std::string t = HtmlEscape(ticket);
  if (english)
    return page(
        "en-US", "Feedback",
        "<h1>Feedback</h1><form method=\"post\" action=\"/pages/feedback\">"
        "<input type=\"hidden\" name=\"ticket\" value=\"" +
            t +
            "\">"
            "<label for=\"type\">Type</label><select id=\"type\" name=\"type\">"
            "<option value=\"1\">Problem</option><option value=\"2\">Suggestion</option>"
            "<option value=\"3\">Other</option></select>"
            "<label for=\"content\">Content</label><textarea id=\"content\" name=\"content\" required "
            "maxlength=\"2000\"></textarea><label for=\"contact\">Contact (optional)</label>"
            "<input id=\"contact\" name=\"contact\" maxlength=\"100\"><p><button type=\"submit\">Submit</button>"
            "</p></form>" +
            std::string(kHeightScript));
  return page(
      "zh-CN", "意见反馈",
      "<h1>意见反馈</h1><form method=\"post\" action=\"/pages/feedback\">"
      "<input type=\"hidden\" name=\"ticket\" value=\"" +
          t +
          "\">"
          "<label for=\"type\">反馈类型</label><select id=\"type\" name=\"type\">"
          "<option value=\"1\">问题</option><option value=\"2\">建议</option><option value=\"3\">其他</option>"
          "</select><label for=\"content\">反馈内容</label><textarea id=\"content\" name=\"content\" required "
          "maxlength=\"2000\"></textarea><label for=\"contact\">联系方式（选填）</label>"
          "<input id=\"contact\" name=\"contact\" maxlength=\"100\"><p><button type=\"submit\">提交</button></p>"
          "</form>" +
          std::string(kHeightScript));
}

std::string FeedbackThanksPage(bool english) {
  if (english) return page("en-US", "Feedback", "<h1>Thank you for your feedback</h1>" + std::string(kHeightScript));
  return page("zh-CN", "意见反馈", "<h1>感谢您的反馈</h1>" + std::string(kHeightScript));
}

// The code is only drawn in the picture, while the ticket goes into the script and is posted by
// the button. If QrSvg gives nothing, the page still comes out, with an empty frame for the
// picture.
std::string WechatPage(const std::string& ticket, const std::string& code) {
  // The ticket goes into the script as a JSON string: no markup can break out.
  std::string ticketJs = nlohmann::json(ticket).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // JSON leaves < as it is, and a closing script tag inside the string would end the script
  // element. The escape means the same character to JavaScript. p may stay on the replaced place,
  // because the new text contains no < and the next search moves past it.
  for (size_t p = 0; (p = ticketJs.find('<', p)) != std::string::npos;) ticketJs.replace(p, 1, "\\u003c");
  return page("zh-CN", "微信登录",
              "<div class=\"box\"><h1>微信扫码登录</h1><div class=\"qr\" id=\"qr\">" + QrSvg(code) +
                  "</div><p>请使用微信扫描二维码 · Scan with WeChat</p>"
                  "<button id=\"scan\" type=\"button\">scan</button><p class=\"err\" id=\"err\"></p></div>"
                  "<script>document.getElementById('scan').addEventListener('click',async()=>{"
                  "const e=document.getElementById('err');try{"
                  "const r=await fetch('/wechat/scan',{method:'POST',headers:{'Content-Type':'application/json'},"
                  "body:JSON.stringify({ticket:" +
                  ticketJs +
                  "})});"
                  "if(!r.ok){e.textContent='二维码已失效 · QR code expired';return}"
                  "const a=await r.json();window.top.location.href=a.url}"
                  "catch(x){e.textContent='网络错误 · network error'}})</script>");
}

// The title is needed in two places: it is escaped here for the heading, and page() gets the raw
// text because it escapes the title element itself.
std::string NoticePage(const std::string& title, const std::string& text) {
  return page("zh-CN", title, "<h1>" + HtmlEscape(title) + "</h1><p>" + HtmlEscape(text) + "</p>");
}

}  // namespace velmo::mgmt

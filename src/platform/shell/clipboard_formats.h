// The clipboard and drag forms of a file list, as file managers read them.
#pragma once

#include <string>
#include <vector>

namespace sorvik::shell {

// text/uri-list: each URI followed by CR LF.
inline std::string uri_list_text(const std::vector<std::string>& uris) {
  std::string out;
  for (const auto& u : uris) out += u + "\r\n";
  return out;
}

// x-special/gnome-copied-files: the word "copy", then one URI per line.
inline std::string gnome_copied_files_text(const std::vector<std::string>& uris) {
  std::string out = "copy";
  for (const auto& u : uris) out += "\n" + u;
  return out;
}

}  // namespace sorvik::shell

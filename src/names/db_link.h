// Connects the database's calls into the file-name index (carve-outs, removals, journal
// positions, registered folder ids) to the loaded stores.
#pragma once

namespace sorvik::names {

// Installs the name index behind the database's link; called once at start.
void install_db_link();

}  // namespace sorvik::names

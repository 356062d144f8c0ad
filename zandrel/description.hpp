// What `info` adds to the header: the global-encoding bits by name with their notes, the
// coordinate system (with the names that PROJ gives its codes), the VLR directory with what the
// records mean, and the malformed record, as rows of the text block or fields of the JSON
// object.
#pragma once

#include "commands.hpp"
#include "json.hpp"

#include <Zandrel_LiDAR.h>

#include <string>

namespace zandrel {

// The rows after the header's, each "  Label<padding>value\n" as the header's are.
std::string description_text(const zandrel_description& d, const Settings& settings);

// The fields "encoding", "notes", "crs", "vlrs" and "vlr_error" of the JSON object.
void description_json(JsonObject& out, const zandrel_description& d, const Settings& settings);

} // namespace zandrel

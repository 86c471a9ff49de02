// The entry record of an indexing job and the per-entry steps it goes through, as the content
// jobs here use them (they live with document preparation in src/extract).
#pragma once

#include "extract/doc_entry.h"

namespace sorvik::indexer {

using extract::WalkEntry;
using extract::extraction_weight;
using extract::prepare_doc_entry;

}  // namespace sorvik::indexer

#pragma once

// Velto's JSON module: exact reading errors with positions, a value tree, a compact writer.
#include "velto_json/error.hpp"
#include "velto_json/record.hpp"
#include "velto_json/text_reader.hpp"
#include "velto_json/value.hpp"
#include "velto_json/value_reader.hpp"
#include "velto_json/writer.hpp"

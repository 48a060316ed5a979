#pragma once
// The settings library's entry: fill a settings record field by field from
// environment variables, a HOCON settings file and the defaults in the
// record's tag texts.
//
//   configuration::ApplicationConfiguration app;
//   configure::ConfiguringByHandWithoutConfiguringFunctions(&app, doc.get(),
//                                                           "serviceConfiguration.");
//
// The record type needs a configure::Descriptor<> (see descriptor.h). Errors
// are never returned: all stage errors of one call are logged once, at
// warning level, and the record comes back filled as far as possible.
//
// Call only from start-up code, one call after another: the entry writes the
// process-wide table of named validators and reads the environment.
#include <string>

#include "configure/descriptor.h"
#include "configure/pipeline.h"
#include "configure/utils.h"
#include "errors/error.h"
#include "hocon/hocon.h"

namespace configure {

// Fills the record that `record` refers to; a null reference only logs the
// warning "... not a pointer value". Returns `record`.
Ref ConfiguringByHandWithoutConfiguringFunctions(Ref record, const hocon::Document* doc,
                                                 const std::string& prefix);

template <typename T>
T* ConfiguringByHandWithoutConfiguringFunctions(T* record, const hocon::Document* doc,
                                                const std::string& prefix) {
  ConfiguringByHandWithoutConfiguringFunctions(RefTo(record), doc, prefix);
  return record;
}

// Whether the settings file at `path` may be loaded: none, or the error of
// the status query ("stat <path>: no such file or directory"),
// "<path> permission denied" when the owner-read bit is clear, or
// "<path> is a directory".
errors::Error CheckConfigFile(const std::string& path);

}  // namespace configure

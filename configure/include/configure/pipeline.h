#pragma once
// The settings pipeline: the work item handed to every stage, the stage
// functions, and the walk that runs the stages on every leaf field of a
// record.
//
// Everything here runs on the caller's thread during start-up; nothing keeps
// state between calls. The HOCON document belongs to the caller and is only
// read.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "configure/descriptor.h"
#include "errors/error.h"
#include "hocon/hocon.h"

namespace configure {

// What a stage is handed for one field. At the top of the walk Value refers
// to the whole record and StructuField is empty.
struct transeferedTypeBetweenConfiguration {
  Ref Value;                             // writable reference with its kind
  FieldDescriptor StructuField;          // the field Value refers to (name, tag)
  std::string Prefix;                    // key prefix of the field
  const hocon::Document* ConfigHocon = nullptr;  // the settings file, or none
};

// A stage: returns (stop, error). stop = the field is settled, no later stage
// runs on it. A stage may return an error together with stop.
using StageResult = std::pair<bool, errors::Error>;
using StageFunction = std::function<StageResult(transeferedTypeBetweenConfiguration&)>;

// Stage codes: 0 default, 1 environment, 2 validation, 3 HOCON.
// Returns the stages in the order of the codes; other codes are left out.
std::vector<StageFunction> preparingPipelineByStagesFromUser(const std::vector<int>& codes);

// Makes the top work item for `record` and walks it. Returns the combined
// error of the whole walk (texts joined by "\n"), or none.
errors::Error pipelineReflection(Ref record, const std::vector<StageFunction>& stages,
                                 const hocon::Document* doc, const std::string& prefix);

// The walk step for one work item: a record's fields one by one (depth
// first, in declaration order), or the stages on a leaf.
errors::Error reflectionForOneField(transeferedTypeBetweenConfiguration& item,
                                    const std::vector<StageFunction>& stages);

// Runs the stages on one leaf field until one stops; returns the combined
// error of the stages that failed, or none.
errors::Error executorStagesOfParsing(const std::vector<StageFunction>& stages,
                                      transeferedTypeBetweenConfiguration& item);

}  // namespace configure

/*
 * Turns stage codes into stage functions and walks a record depth-first. Nested records descend,
 * leaf fields go through the stages, and all error texts are collected rather than stopping at the
 * first one.
 */
#include "configure/pipeline.h"

#include "configure/utils.h"
#include "logcore/logger.h"

namespace configure {

// Unknown codes are skipped, and a repeated code adds its stage twice.
std::vector<StageFunction> preparingPipelineByStagesFromUser(const std::vector<int>& codes) {
  logcore::Debug().Msg("setting up stage functions: ");
  std::vector<StageFunction> stages;
  for (int code : codes) {
    switch (code) {
      case 0:
        logcore::Debug().Msg("default function");
        stages.emplace_back(setupDefaultFunction);
        break;
      case 1:
        logcore::Debug().Msg("environment function");
        stages.emplace_back(setupEnvironmentFunction);
        break;
      case 2:
        logcore::Debug().Msg("validation function");
        stages.emplace_back(setupValidationFunction);
        break;
      case 3:
        logcore::Debug().Msg("hocon function");
        stages.emplace_back(setupHoconFunction);
        break;
      default:
        break;
    }
  }
  return stages;
}

errors::Error pipelineReflection(Ref record, const std::vector<StageFunction>& stages,
                                 const hocon::Document* doc, const std::string& prefix) {
  logcore::Debug().Msg("pipeline reflection start: Prefix: ", prefix);
  transeferedTypeBetweenConfiguration top;
  top.Value = record;
  top.Prefix = prefix;
  top.ConfigHocon = doc;
  return reflectionForOneField(top, stages);
}

errors::Error reflectionForOneField(transeferedTypeBetweenConfiguration& item,
                                    const std::vector<StageFunction>& stages) {
  // A field whose descriptor has no Access also gets a null pointer from Of and ends here.
  if (item.Value.IsNull()) return errors::Error::New("not a pointer value");

  std::vector<std::string> texts;
  if (item.Value.RefKind == Kind::Record && item.Value.Record) {
    const RecordDescriptor& record = *item.Value.Record;
    // A record contributes its type's name to the keys of its fields; the
    // field's own name never enters the prefix.
    std::string fieldPrefix = item.Prefix;
    // With the prefix "svc" and a record type "Configuration", the fields get "svc.Configuration".
    // Each nested record appends its own type name.
    if (!fieldPrefix.empty()) fieldPrefix += ".";
    fieldPrefix += record.TypeName;
    for (const FieldDescriptor& field : record.Fields) {
      transeferedTypeBetweenConfiguration child;
      child.Value.Ptr = field.Of(item.Value.Ptr);
      child.Value.RefKind = field.FieldKind;
      child.Value.Record = field.Nested ? field.Nested() : nullptr;
      child.StructuField = field;
      child.Prefix = fieldPrefix;
      child.ConfigHocon = item.ConfigHocon;
      // A failing field does not stop its siblings; its text is kept and the walk goes on.
      if (errors::Error err = reflectionForOneField(child, stages)) texts.push_back(err.Text());
    }
  } else if (errors::Error err = executorStagesOfParsing(stages, item)) {
    texts.push_back(err.Text());
  }
  // With no texts collected, this is the empty error.
  return errors::Join(texts);
}

errors::Error executorStagesOfParsing(const std::vector<StageFunction>& stages,
                                      transeferedTypeBetweenConfiguration& item) {
  std::vector<std::string> texts;
  for (const StageFunction& stage : stages) {
    auto [stop, err] = stage(item);
    if (err) texts.push_back(err.Text());
    // An error is kept even when its stage also stops the field.
    if (stop) break;
  }
  return errors::Join(texts);
}

}  // namespace configure

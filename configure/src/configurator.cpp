/*
 * Runs the settings pipeline on one record and checks a settings path. Each call re-registers the
 * named validators, builds the stages for codes 1, 3, 2, 0 and walks the record, logging every
 * collected error as one warning. CheckConfigFile stats a path before it is loaded.
 */
#include "configure/configurator.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "logcore/logger.h"

namespace configure {

Ref ConfiguringByHandWithoutConfiguringFunctions(Ref record, const hocon::Document* doc,
                                                 const std::string& prefix) {
  createTagValidators();
  // On each leaf field the stages run in this order until one of them stops the field.
  std::vector<StageFunction> stages = preparingPipelineByStagesFromUser({1, 3, 2, 0});
  errors::Error err = pipelineReflection(record, stages, doc, prefix);
  if (err) logcore::Warn().Msg("WARNING:  Have any errors while reflection pipeline: ", err.Text());
  return record;
}

errors::Error CheckConfigFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    std::string reason = std::strerror(errno);
    // Lower-cases the first letter, giving "stat <path>: no such file or directory".
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
    return errors::Error::New("stat " + path + ": " + reason);
  }
  // Only the owner-read bit is tested, and before the directory check, so an unreadable directory
  // reports permission denied.
  if ((st.st_mode & 0400) == 0) return errors::Error::New(path + " permission denied");
  if (S_ISDIR(st.st_mode)) return errors::Error::New(path + " is a directory");
  return errors::Error();
}

}  // namespace configure

#pragma once
// MAC list store on the collection "norl_collection". Every operation is a
// blocking driver call: call it from the store executor (RunOnStore), never
// from an I/O thread. Safe from several threads at once; copy freely.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "Dao/entrydao.h"
#include "Models/macList.h"

namespace Dao {

// Text of the error GetMacList returns when no list has the name.
extern const char* const NoDocumentsText;
bool IsNoDocuments(const errors::Error& err);

// Every operation runs under the handle's time limit (kStoreTimeLimit, 30 s):
// one deadline for all of its steps (for the paged read: find, read and
// count), checked before every driver call and handed to the server as
// maxTimeMS where the command takes it; the driver's time-outs, derived from
// the same limit at Connect, bound the wait inside one call. Errors are the
// driver's, handed back as they are, or the store's own time-out error when
// the limit ran out between calls; only the reads of many lists log their failures.
class MacDao {
 public:
  MacDao() = default;
  explicit MacDao(Dao::Database db) : Database(std::move(db)) {}

  Dao::Database Database;

  errors::Error CreateNewMacList(const Models::MacList& list) const;
  // Every stored list in the server's order; an empty vector when none.
  std::pair<std::vector<Models::MacList>, errors::Error> FindAllMacList() const;
  // Always a usable table: empty page and Total 0 where steps failed.
  std::pair<Models::MacListTable, errors::Error> FindAllMacListWithLimit(std::int64_t limit,
                                                                         std::int64_t offset) const;
  // Names only (lists absent); nullopt when nothing was found.
  std::pair<std::optional<std::vector<Models::MacList>>, errors::Error> GetAllMacListNames() const;
  // The no-document error and the empty record when no list has the name.
  std::pair<Models::MacList, errors::Error> GetMacList(const std::string& name) const;
  // Replaces the lists of every document of that name, or inserts one.
  errors::Error UpdateMacList(const Models::MacList& list) const;
  // Deletes every document of that name; an unknown name is no error.
  errors::Error RemoveMacList(const std::string& name) const;
};

}  // namespace Dao

#pragma once
// The zelkit program: its commands on the batch engine and the file passes.
#include <string>

#include "batch/engine.h"
#include "zelkit/arguments.h"
#include "zelkit/tree_jobs.h"

namespace zel {

// argv as main receives it; the exit status (zelkit/arguments.h).
int zelkit_main(int argc, char** argv);

// For the commands of other files (zelkit/drop.h): a message on standard error
// ("zelkit: " and a newline added); the key from --key-file or the key setting, false
// after saying why not; whether any of those is given; a batch run with its progress
// line, its reports and its summary, giving the exit status.
void say(const std::string& text);
bool read_key(const KitOptions& options, KeySetting* key);
bool key_setting_present(const KitOptions& options);
int run_jobs(const KitOptions& options, BatchSettings& settings, const BatchSources& sources);
// A resume of trees alone (no list, no jobs given whole) has each walked folder's jobs
// bring the journal's records of that folder, read back folder by folder into *records
// (which must outlive the batch), so that the resume's memory is bounded by the folders
// under way; a list's jobs look in the whole journal's state.
void resume_by_folders(BatchSettings* settings, BatchSources* sources, JournalFolders* records);

}  // namespace zel

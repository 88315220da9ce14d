#include "platform/staged_output.h"

#include "platform/tree.h"

namespace zel {

bool stage_output(const char* path, unsigned mode, StagedOutput* out) {
    out->path = path;
    out->mode = mode;
    if (create_pending_file(out->path.c_str(), &out->file) != PendingCreate::ok) return false;
    out->handle = out->file.handle;
    out->volume = open_entry_info(out->handle).identity.volume;
    set_mode_before_name(*out);
    return true;
}

bool stage_output_in(const OutputFolder& folder, const char* path, unsigned mode, StagedOutput* out) {
    out->path = path;
    out->mode = mode;
    if (create_pending_file_in(folder.handle, out->path.c_str(), mode, &out->file) != PendingCreate::ok) return false;
    out->handle = out->file.handle;
    out->volume = folder.volume;
    // An unnamed file has had its mode from the start, and no one can open it.
    if (!out->file.unnamed) set_mode_before_name(*out);
    return true;
}

bool sync_staged(StagedOutput* const* outputs, std::size_t count) {
    // The time is kept where the file system takes it; one that refuses it costs the
    // output its time, not the output itself.
    for (std::size_t i = 0; i < count; ++i)
        if (outputs[i]->keep_time) static_cast<void>(set_modified_time(outputs[i]->handle, outputs[i]->modified_ns));
    bool ok = sync_group_data(outputs, count);
    for (std::size_t i = 0; i < count; ++i) {
        ok = seal_pending_file(&outputs[i]->file) && ok;
        outputs[i]->handle = NO_FILE;
    }
    return ok;
}

PlaceStatus place_output(StagedOutput* out, const FileIdentity* replaces) {
    switch (commit_pending_file(&out->file, out->path.c_str(), replaces, false)) {
        case PendingCommit::ok:
            set_mode_after_name(*out);
            // A file named through its one handle is sealed only now.
            if (!seal_pending_file(&out->file)) return PlaceStatus::failed;
            out->handle = NO_FILE;
            return PlaceStatus::placed;
        case PendingCommit::name_taken: return PlaceStatus::taken;
        case PendingCommit::failed: break;
    }
    return PlaceStatus::failed;
}

bool sync_names(StagedOutput* const* outputs, std::size_t count) { return sync_group_names(outputs, count); }

void discard_staged(StagedOutput* out) {
    abandon_pending_file(out->file);
    close_staged(out);
}

void close_staged(StagedOutput* out) {
    close_pending_file(&out->file);
    out->handle = NO_FILE;
}

}  // namespace zel

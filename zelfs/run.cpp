#include "zelfs/run.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/key_setting.h"
#include "platform/secret.h"
#include "zelfs/fuse_api.h"
#include "zelfs/left_pending.h"
#include "zelfs/options.h"
#include "zelfs/read_ahead.h"
#include "zelfs/spool.h"
#include "zelfs/view.h"

namespace zel {

namespace {

constexpr int STATUS_SETUP = 1;
constexpr int STATUS_KEY = 4;
constexpr int STATUS_USAGE = 7;

// fuse_main's steps, so that an unmount by SIGTERM, SIGINT or SIGHUP counts as the clean
// end it is (fuse_main reports the signal as a failure).
int serve(int argc, char** argv, const fuse_operations& ops, Source* source) {
    fuse_args args = FUSE_ARGS_INIT(argc, argv);
    fuse_cmdline_opts cmdline{};
    if (fuse_parse_cmdline(&args, &cmdline) != 0 || cmdline.mountpoint == nullptr) {
        fuse_opt_free_args(&args);
        std::free(cmdline.mountpoint);
        std::fputs(FS_USAGE_TEXT, stderr);
        return STATUS_USAGE;
    }
    int status = STATUS_SETUP;
    fuse* fs = fuse_new(&args, &ops, sizeof ops, source);
    if (fs != nullptr && fuse_mount(fs, cmdline.mountpoint) == 0) {
        fuse_session* session = fuse_get_session(fs);
        // The writing view names its files relative to the working folder: the source's
        // root, reached as it is under the mount even when mounted over it.
        if (fuse_daemonize(cmdline.foreground) == 0 && fchdir(source->root) == 0 &&
            fuse_set_signal_handlers(session) == 0) {
            fuse_loop_config config{};
            config.clone_fd = int(cmdline.clone_fd);
            // Unset, the command line gives "no limit", which this libfuse's loop refuses
            // with a warning on every mount; 10 is the bound its loop long had by default.
            config.max_idle_threads = cmdline.max_idle_threads == UINT_MAX ? 10 : cmdline.max_idle_threads;
            const int end = cmdline.singlethread != 0 ? fuse_loop(fs) : fuse_loop_mt(fs, &config);
            status = end == 0 || end == SIGTERM || end == SIGINT || end == SIGHUP ? 0 : STATUS_SETUP;
            fuse_remove_signal_handlers(session);
            stop_read_ahead();
        }
        fuse_unmount(fs);
    }
    if (fs != nullptr) fuse_destroy(fs);
    std::free(cmdline.mountpoint);
    fuse_opt_free_args(&args);
    return status;
}

}  // namespace

int zelfs_main(int argc, char** argv) {
    std::vector<std::string> words(argv + 1, argv + argc);
    FsOptions options;
    std::string why;
    if (parse_fs_options(words, &options, &why) != ParseStatus::ok) {
        std::fprintf(stderr, "zelfs: %s\n%s", why.c_str(), FS_USAGE_TEXT);
        return STATUS_USAGE;
    }
    if (options.help) {
        std::fputs(FS_USAGE_TEXT, stdout);
        return 0;
    }
    // Before anything is mounted, as zel does.
    Source source;
    if (read_key_setting_from_environment(&source.key) != KeySettingStatus::ok) {
        std::fputs("zelfs: set exactly one of ZEL_KEY (16 hexadecimal digits) and ZEL_KEY_FILE\n", stderr);
        return STATUS_KEY;
    }
    source.suffix = options.suffix;
    source.reverse = options.reverse;
    source.writable = options.writable;
    // Opened before FUSE moves to "/" in the background, and reached through this
    // descriptor ever after, so that the view may be mounted over its own source.
    source.root = open(options.source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (source.root < 0) {
        std::fprintf(stderr, "zelfs: %s is not a folder that can be opened\n", options.source.c_str());
        wipe_secret(source.key.data(), source.key.size());
        return STATUS_SETUP;
    }
    if (!set_spool_folder(options.spool)) {
        std::fprintf(stderr, "zelfs: the spool folder %s cannot be opened\n", options.spool.c_str());
        close(source.root);
        wipe_secret(source.key.data(), source.key.size());
        return STATUS_SETUP;
    }
    if (source.writable) remove_left_pending_files(source);
    std::vector<std::string> fuse_words = {"zelfs", options.mount_point};
    // The standard safe form: no set-user-ID programs or devices through the view, and
    // the kernel checks each access against the modes shown.
    std::string mount_options = "subtype=zelfs,nosuid,nodev,default_permissions";
    if (!options.writable) mount_options += ",ro";
    fuse_words.push_back("-o" + mount_options);
    fuse_words.insert(fuse_words.end(), options.fuse_args.begin(), options.fuse_args.end());
    std::vector<char*> fuse_argv;
    fuse_argv.reserve(fuse_words.size() + 1);
    for (std::string& w : fuse_words) fuse_argv.push_back(w.data());
    fuse_argv.push_back(nullptr);
    const fuse_operations ops = view_operations(source);
    const int status = serve(int(fuse_argv.size() - 1), fuse_argv.data(), ops, &source);
    close(source.root);
    wipe_secret(source.key.data(), source.key.size());
    return status;
}

}  // namespace zel

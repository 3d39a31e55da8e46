// A scripted SCSI pass-through: devices the test lists, each answering
// commands through a handler of the test; every command is logged.
//
//   plat_scsi_fake fake;                       // installed until destroyed
//   fake.add("/dev/sg3", 3, "PENTAR", "Orvalta QFC", handler);
//   ... fake.commands() ...
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/plat_scsi.h"

class plat_scsi_fake {
public:
    struct command {
        std::string dev;
        std::vector<uint8_t> cdb;
        int dir;
        unsigned len;
        unsigned timeout_ms;
        std::vector<uint8_t> data_out;  // what a write carried
    };
    // Fills io's outcome (and, for reads, io.buf).
    using handler_t = std::function<void(const std::string &dev, plat_scsi_io_t &io)>;

    plat_scsi_fake();
    ~plat_scsi_fake();
    plat_scsi_fake(const plat_scsi_fake &) = delete;
    plat_scsi_fake &operator=(const plat_scsi_fake &) = delete;

    void add(const std::string &name, int type, const std::string &vendor, const std::string &model,
             handler_t handler);
    // Opening the device fails with this errno (0: opens).
    void fail_open(const std::string &name, int err);
    void set_handler(const std::string &name, handler_t handler);

    std::vector<command> commands() const;
    // Commands of one opcode (first CDB byte) to one device ("" any).
    size_t count(uint8_t opcode, const std::string &dev = "") const;
    void clear_log();
    int open_handles() const;

    // Outcome helpers for handlers.
    static void check_condition(plat_scsi_io_t &io, uint8_t key, uint8_t asc, uint8_t ascq, uint32_t info = 0);

private:
    struct device {
        plat_scsi_dev_info_t info;
        handler_t handler;
        int open_errno = 0;
    };
    static int enumerate(void *ctx, plat_scsi_enum_fn_t fn, void *arg);
    static int open(void *ctx, const char *name);
    static void close(void *ctx, int handle);
    static void execute(void *ctx, int handle, plat_scsi_io_t *io);

    mutable std::mutex mu_;
    std::vector<device> devs_;
    std::map<int, std::string> handles_;
    int next_handle_ = 3;
    std::vector<command> log_;
    plat_scsi_ops_t ops_;
};

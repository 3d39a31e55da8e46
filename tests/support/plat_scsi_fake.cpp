/*
 * Answers the platform's SCSI operations from a device list in memory. The static functions get
 * the fake back as ctx: open turns a name into a handle, and execute turns the handle back into
 * the name, logs the command and runs that device's handler. mu_ guards devices, handles and log,
 * but is released before handlers and enumeration callbacks run, so these may call the fake again.
 */
#include "support/plat_scsi_fake.h"

#include <cerrno>
#include <cstring>

plat_scsi_fake::plat_scsi_fake()
{
    ops_ = {enumerate, open, close, execute, this};
    plat_scsi_set_ops(&ops_);
}

plat_scsi_fake::~plat_scsi_fake() { plat_scsi_set_ops(nullptr); }

void plat_scsi_fake::add(const std::string &name, int type, const std::string &vendor, const std::string &model,
                         handler_t handler)
{
    device d{};
    // A name longer than the field is cut, and lookups compare with the cut copy, so names must
    // fit.
    std::snprintf(d.info.name, sizeof d.info.name, "%s", name.c_str());
    d.info.host = 0;
    d.info.channel = 0;
    // The target is the position in the list: the third device added gets 2.
    d.info.target = static_cast<int>(devs_.size());
    d.info.lun = 0;
    d.info.type = type;
    std::snprintf(d.info.vendor, sizeof d.info.vendor, "%s", vendor.c_str());
    std::snprintf(d.info.model, sizeof d.info.model, "%s", model.c_str());
    d.handler = std::move(handler);
    std::lock_guard<std::mutex> g(mu_);
    devs_.push_back(std::move(d));
}

void plat_scsi_fake::fail_open(const std::string &name, int err)
{
    std::lock_guard<std::mutex> g(mu_);
    // Affects later opens only; handles already open keep working. An unknown name changes
    // nothing.
    for (auto &d : devs_)
        if (name == d.info.name)
            d.open_errno = err;
}

void plat_scsi_fake::set_handler(const std::string &name, handler_t handler)
{
    std::lock_guard<std::mutex> g(mu_);
    // execute looks the handler up for each command, so the new one also serves handles that are
    // already open.
    for (auto &d : devs_)
        if (name == d.info.name)
            d.handler = handler;
}

std::vector<plat_scsi_fake::command> plat_scsi_fake::commands() const
{
    std::lock_guard<std::mutex> g(mu_);
    return log_;
}

size_t plat_scsi_fake::count(uint8_t opcode, const std::string &dev) const
{
    std::lock_guard<std::mutex> g(mu_);
    size_t n = 0;
    // A command with an empty CDB has no opcode and is never counted.
    for (const auto &c : log_)
        if (!c.cdb.empty() && c.cdb[0] == opcode && (dev.empty() || c.dev == dev))
            ++n;
    return n;
}

void plat_scsi_fake::clear_log()
{
    std::lock_guard<std::mutex> g(mu_);
    log_.clear();
}

int plat_scsi_fake::open_handles() const
{
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<int>(handles_.size());
}

void plat_scsi_fake::check_condition(plat_scsi_io_t &io, uint8_t key, uint8_t asc, uint8_t ascq, uint32_t info)
{
    io.scsi_status = 0x02;
    io.driver_status = 0x08;
    std::memset(io.sense, 0, sizeof io.sense);
    io.sense[0] = info != 0 ? 0xF0 : 0x70;  // VALID with an information field
    io.sense[2] = key;
    // The information field is big-endian: 0x00012345 fills bytes 3 to 6 with 00 01 23 45.
    io.sense[3] = static_cast<uint8_t>(info >> 24);
    io.sense[4] = static_cast<uint8_t>(info >> 16);
    io.sense[5] = static_cast<uint8_t>(info >> 8);
    io.sense[6] = static_cast<uint8_t>(info);
    io.sense[7] = 10;
    io.sense[12] = asc;
    io.sense[13] = ascq;
    io.sense_len = PLAT_SCSI_SENSE_MAX;
}

int plat_scsi_fake::enumerate(void *ctx, plat_scsi_enum_fn_t fn, void *arg)
{
    auto *self = static_cast<plat_scsi_fake *>(ctx);
    // Copied so that fn runs without the lock and may open the device it is shown. A non-zero
    // return from fn ends the walk, yet the result is still 0.
    std::vector<plat_scsi_dev_info_t> infos;
    {
        std::lock_guard<std::mutex> g(self->mu_);
        for (const auto &d : self->devs_)
            infos.push_back(d.info);
    }
    for (const auto &i : infos)
        if (fn(arg, &i) != 0)
            break;
    return 0;
}

int plat_scsi_fake::open(void *ctx, const char *name)
{
    auto *self = static_cast<plat_scsi_fake *>(ctx);
    if (!plat_scsi_name_valid(name))
        return -EINVAL;
    std::lock_guard<std::mutex> g(self->mu_);
    for (const auto &d : self->devs_) {
        if (std::strcmp(d.info.name, name) != 0)
            continue;
        if (d.open_errno != 0)
            return -d.open_errno;
        // Handles count up and are not reused, so a command on a closed one gets EBADF instead of
        // reaching another device.
        int h = self->next_handle_++;
        self->handles_[h] = name;
        return h;
    }
    return -ENOENT;
}

void plat_scsi_fake::close(void *ctx, int handle)
{
    auto *self = static_cast<plat_scsi_fake *>(ctx);
    std::lock_guard<std::mutex> g(self->mu_);
    self->handles_.erase(handle);
}

void plat_scsi_fake::execute(void *ctx, int handle, plat_scsi_io_t *io)
{
    auto *self = static_cast<plat_scsi_fake *>(ctx);
    handler_t h;
    std::string dev;
    {
        std::lock_guard<std::mutex> g(self->mu_);
        auto it = self->handles_.find(handle);
        if (it == self->handles_.end()) {
            // Such a command is not logged, and the other outcome fields stay as the caller left
            // them.
            io->sys_errno = EBADF;
            return;
        }
        dev = it->second;
        command c{dev, std::vector<uint8_t>(io->cdb, io->cdb + io->cdb_len), io->dir, io->len, io->timeout_ms, {}};
        // The data is copied before the handler runs, since the buffer belongs to the caller and
        // may change later. Reads log no data.
        if (io->dir == PLAT_SCSI_DIR_OUT && io->buf != nullptr)
            c.data_out.assign(static_cast<uint8_t *>(io->buf), static_cast<uint8_t *>(io->buf) + io->len);
        self->log_.push_back(std::move(c));
        for (const auto &d : self->devs_)
            if (dev == d.info.name)
                h = d.handler;
    }
    // The outcome starts as full success with nothing left over, so a handler sets only what
    // differs.
    io->sys_errno = 0;
    io->scsi_status = io->host_status = io->driver_status = 0;
    io->resid = 0;
    io->sense_len = 0;
    // A device without a handler fails with ENXIO, though its command is already in the log.
    if (h)
        h(dev, *io);
    else
        io->sys_errno = ENXIO;
}

/*
 * Simulates in memory the SCSI devices through which a client speaks QFC, reached through the
 * function table ops_. A command enters at execute, which finds the device by its handle and calls
 * run; run decodes the block address, finds the circuit and carries out the operation. A circuit
 * is made by VCID_ASSIGN, logged in by LOGIN1_CTS and opened for data by LOGIN2_STC, after which
 * DATA_SEND and DATA_RECV move bytes through a qfc_stream until VC_SHUTDOWN. The shared lists are
 * guarded by mu_, which a held read gives up while it waits.
 */
#include "appliance/qzsim_qfc.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "appliance/qzsim_server.h"
#include "appliance/qzsim_transport.h"

namespace qzsim {

namespace {

// The protocol's offsets, written out here on their own.
constexpr std::size_t HDR_VCID = 2, HDR_TAG = 4, HDR_TOKEN = 8;
// The offsets follow from the field sizes. In GET_SRV_INFO the 16-byte id at 8 leads to the name
// at 24, its 256 bytes to the path at 280, and 128 more to the length 408. In a circuit's messages
// the 32-byte token at 8 ends at 40, where their own fields start.
constexpr std::size_t GSI_ID = 8, GSI_NAME = 24, GSI_PATH = 280, GSI_LEN = 408;
constexpr std::size_t VCA_ID = 40, VCA_NAME = 56, VCA_LEN = 320;
constexpr std::size_t L1_PORT = 42, L1_NPATHS = 332, L1_LEN = 336;
constexpr std::size_t L2_SEL = 44, L2_LEN = 48;
constexpr std::size_t DS_OPSEQ = 40, DS_BYTESEQ = 48, DS_NBYTES = 56, DS_LEN = 80;
constexpr std::size_t DR_OPSEQ = 40, DR_BYTESEQ = 48, DR_REQ = 56, DR_RET = 60, DR_PEND = 64, DR_MIG = 68,
                      DR_MIGPATH = 72, DR_LEN = 80;
constexpr std::size_t SD_LEN = 64;

std::uint32_t rd16(const std::uint8_t *p) { return (p[0] << 8) | p[1]; }
std::uint32_t rd32(const std::uint8_t *p)
{
    // Widened before the shift: a byte is promoted to int, and one of 0x80 or more shifted by 24
    // would not fit there.
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
std::uint64_t rd64(const std::uint8_t *p) { return (std::uint64_t(rd32(p)) << 32) | rd32(p + 4); }
void wr16(std::uint8_t *p, std::uint32_t v)
{
    p[0] = std::uint8_t(v >> 8);
    p[1] = std::uint8_t(v);
}
void wr32(std::uint8_t *p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = std::uint8_t(v >> (24 - 8 * i));
}
void wr64(std::uint8_t *p, std::uint64_t v)
{
    wr32(p, std::uint32_t(v >> 32));
    wr32(p + 4, std::uint32_t(v));
}

// Reports a CHECK CONDITION with fixed format sense data. 0xF0 marks the information field, bytes
// 3 to 6, as valid. The 10 in byte 7 counts the bytes after it, so 8 + 10 gives the length 18.
void sense(plat_scsi_io_t &io, std::uint8_t key, std::uint8_t asc, std::uint8_t ascq, std::uint32_t info)
{
    io.scsi_status = 2;
    io.driver_status = 8;
    std::memset(io.sense, 0, sizeof io.sense);
    io.sense[0] = 0xF0;
    io.sense[2] = key;
    wr32(io.sense + 3, info);
    io.sense[7] = 10;
    io.sense[12] = asc;
    io.sense[13] = ascq;
    io.sense_len = 18;
}

// QFC's own conditions use sense key 9, the vendor specific one, with the condition in the asc
// byte and a number such as a byte count as the information.
void qfc_cond(plat_scsi_io_t &io, std::uint8_t asc, std::uint32_t info = 0) { sense(io, 9, asc, 0, info); }

}  // namespace

void qfc_echo_stream::to_server(const std::uint8_t *p, std::size_t n)
{
    {
        std::lock_guard<std::mutex> g(mu);
        q.insert(q.end(), p, p + n);
    }
    // Called after the lock is released, so the callback may use the stream again, for instance
    // available(), without a deadlock on mu.
    if (notify)
        notify();
}

std::size_t qfc_echo_stream::from_server(std::uint8_t *p, std::size_t n)
{
    std::lock_guard<std::mutex> g(mu);
    n = std::min(n, q.size());
    std::copy_n(q.begin(), n, p);
    q.erase(q.begin(), q.begin() + static_cast<long>(n));
    return n;
}

std::size_t qfc_echo_stream::available()
{
    std::lock_guard<std::mutex> g(mu);
    return q.size();
}

qfc_attached_stream::qfc_attached_stream(std::shared_ptr<mem_stream> m) : m_(std::move(m)) {}

qfc_attached_stream::~qfc_attached_stream()
{
    // No wake-up of a simulator that may be gone, then the connection ends.
    m_->on_output(nullptr);
    m_->hang_up();
}

void qfc_attached_stream::to_server(const std::uint8_t *p, std::size_t n) { m_->put(p, n); }

std::size_t qfc_attached_stream::from_server(std::uint8_t *p, std::size_t n) { return m_->take(p, n); }

std::size_t qfc_attached_stream::available() { return m_->available(); }

// Bytes queued before the close still count, so the end shows once they have been taken.
bool qfc_attached_stream::ended() { return m_->closed() && m_->available() == 0; }

void qfc_attached_stream::watch(std::function<void()> fn) { m_->on_output(std::move(fn)); }

qfc_sim::stream_factory qfc_sim::attach_to(server &srv, int node)
{
    // srv is held by reference, so the server has to outlive this factory and the simulator that
    // keeps it. A null result, for another port or a refused attach, makes LOGIN1_CTS fail.
    return [&srv, node](std::uint16_t port) -> std::unique_ptr<qfc_stream> {
        if (port != 2049 && port != 111)
            return nullptr;
        std::shared_ptr<mem_stream> m = srv.attach(node, "qfc:" + std::to_string(port));
        if (m == nullptr)
            return nullptr;
        return std::make_unique<qfc_attached_stream>(std::move(m));
    };
}

struct qfc_sim::appliance {
    std::string server_id, server_name;
    stream_factory factory;
};

struct qfc_sim::device {
    std::string name;
    int listed_type = 3;
    std::string vendor = "PENTAR  ", product = "Orvalta QFC     ";
    // What the inquiry answers, while listed_type is what enumerate reports, so a decoy can differ
    // between the two.
    std::uint8_t byte0 = 3;
    int appliance = -1;  // -1: a decoy
    std::string decoy_name;
    std::uint8_t path_id[128] = {};
};

struct qfc_sim::circuit {
    std::uint32_t vcid, tag;
    std::uint8_t token[32];
    int appliance;
    bool logged_in = false;   // LOGIN1_CTS taken
    bool data_phase = false;  // LOGIN2_STC answered
    std::vector<std::vector<std::uint8_t>> paths;  // the client's path ids
    // Operations and bytes so far in each direction. A DATA_SEND must carry the send pair exactly;
    // DATA_RECV reports the receive pair.
    std::uint64_t send_op = 0, send_bytes = 0, recv_op = 0, recv_bytes = 0;
    std::unique_ptr<qfc_stream> stream;
};

// The table carries this as the context that the functions cast back, so the simulator must stay
// at one address while the table is in use.
qfc_sim::qfc_sim() { ops_ = {enumerate, open, close, execute, this}; }

qfc_sim::~qfc_sim() = default;

int qfc_sim::add_appliance(const std::string &server_id, const std::string &server_name, stream_factory f)
{
    std::lock_guard<std::mutex> g(mu_);
    appliances_.push_back(std::make_unique<appliance>(appliance{server_id, server_name, std::move(f)}));
    return static_cast<int>(appliances_.size() - 1);
}

void qfc_sim::add_path(int a, const std::string &dev, std::uint8_t path)
{
    auto d = std::make_unique<device>();
    d->name = dev;
    d->appliance = a;
    // A pattern modulo 256: path 5 gives 5, 8, 11 and so on. The first byte is the path number
    // itself, so different paths have different ids, which LOGIN2_STC needs to tell them apart.
    for (int i = 0; i < 128; ++i)
        d->path_id[i] = static_cast<std::uint8_t>(path + i * 3);
    std::lock_guard<std::mutex> g(mu_);
    devices_.push_back(std::move(d));
}

void qfc_sim::add_decoy(const std::string &dev, int listed_type, const std::string &vendor,
                        const std::string &product, std::uint8_t byte0, const std::string &server_name)
{
    // appliance keeps its -1, by which run knows a decoy and answers its reads and writes with
    // EIO.
    auto d = std::make_unique<device>();
    d->name = dev;
    d->listed_type = listed_type;
    d->vendor = vendor;
    d->product = product;
    d->byte0 = byte0;
    d->decoy_name = server_name;
    std::lock_guard<std::mutex> g(mu_);
    devices_.push_back(std::move(d));
}

void qfc_sim::add_fault(const fault &f)
{
    std::lock_guard<std::mutex> g(mu_);
    faults_.push_back(f);
}

void qfc_sim::clear_faults()
{
    std::lock_guard<std::mutex> g(mu_);
    faults_.clear();
}

void qfc_sim::set_hold_ms(int wc, int ms)
{
    std::lock_guard<std::mutex> g(mu_);
    if (wc >= 0 && wc < 4)
        hold_ms_[wc] = ms;
}

std::vector<qfc_sim::logged> qfc_sim::log() const
{
    std::lock_guard<std::mutex> g(mu_);
    return log_;
}

std::size_t qfc_sim::count(int qfc_op, const std::string &dev) const
{
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<std::size_t>(std::count_if(log_.begin(), log_.end(), [&](const logged &l) {
        return l.qfc_op == qfc_op && (dev.empty() || l.dev == dev);
    }));
}

std::size_t qfc_sim::circuits_open() const
{
    std::lock_guard<std::mutex> g(mu_);
    std::size_t n = 0;
    // Circuits assigned but not logged in are left out, as logged_in adds 0 or 1.
    for (const auto &c : circuits_)
        n += c.second->logged_in;
    return n;
}

int qfc_sim::held() const
{
    std::lock_guard<std::mutex> g(mu_);
    return held_;
}

int qfc_sim::open_handles() const
{
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<int>(handles_.size());
}

// Expects mu_ to be held. The first match in the order added wins. A positive count falls by one
// per use and the entry goes away at zero, so a count of 2 hits two commands; a negative count
// lasts until clear_faults. The copy to *out has to come before the erase.
bool qfc_sim::take_fault(const std::string &dev, int opcode, fault *out)
{
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if ((it->dev.empty() || it->dev == dev) && (it->opcode == -1 || it->opcode == opcode) && it->count != 0) {
            *out = *it;
            if (it->count > 0 && --it->count == 0)
                faults_.erase(it);
            return true;
        }
    }
    return false;
}

int qfc_sim::enumerate(void *ctx, plat_scsi_enum_fn_t fn, void *arg)
{
    auto *self = static_cast<qfc_sim *>(ctx);
    // The list is filled under the lock and handed out after its release, so fn may call open,
    // which takes mu_ itself.
    std::vector<plat_scsi_dev_info_t> v;
    {
        std::lock_guard<std::mutex> g(self->mu_);
        for (const auto &d : self->devices_) {
            plat_scsi_dev_info_t i{};
            std::snprintf(i.name, sizeof i.name, "%s", d->name.c_str());
            i.host = 1;
            i.channel = 0;
            i.target = static_cast<int>(v.size());
            i.lun = 0;
            i.type = d->listed_type;
            std::snprintf(i.vendor, sizeof i.vendor, "%s", d->vendor.c_str());
            std::snprintf(i.model, sizeof i.model, "%s", d->product.c_str());
            v.push_back(i);
        }
    }
    for (const auto &i : v)
        if (fn(arg, &i) != 0)
            break;
    return 0;
}

int qfc_sim::open(void *ctx, const char *name)
{
    auto *self = static_cast<qfc_sim *>(ctx);
    std::lock_guard<std::mutex> g(self->mu_);
    for (const auto &d : self->devices_) {
        if (d->name == name) {
            int h = self->next_handle_++;
            // The handle keeps a bare pointer to the device, which stays in place when devices_
            // grows because the vector holds unique_ptrs.
            self->handles_[h] = d.get();
            return h;
        }
    }
    return -ENOENT;
}

void qfc_sim::close(void *ctx, int handle)
{
    auto *self = static_cast<qfc_sim *>(ctx);
    std::lock_guard<std::mutex> g(self->mu_);
    self->handles_.erase(handle);
}

void qfc_sim::execute(void *ctx, int handle, plat_scsi_io_t *io)
{
    auto *self = static_cast<qfc_sim *>(ctx);
    std::unique_lock<std::mutex> lk(self->mu_);
    io->sys_errno = 0;
    io->scsi_status = io->host_status = io->driver_status = 0;
    io->resid = 0;
    io->sense_len = 0;
    auto it = self->handles_.find(handle);
    if (it == self->handles_.end()) {
        io->sys_errno = EBADF;  // a command on a closed descriptor
        self->log_.push_back({"", io->cdb_len > 0 ? io->cdb[0] : std::uint8_t(0), -1, 0, io->len, "closed descriptor"});
        return;
    }
    // The lock goes along because a held DATA_RECV gives it up while waiting.
    self->run(*it->second, *io, lk);
}

// Needs mu_ held through lk. The checks go from the outside in: inquiry, opcode, decoy, length and
// padding, circuit, planned fault, then the operation itself. Every return goes through finish, so
// a command leaves one log entry with the outcome that ended it.
void qfc_sim::run(device &d, plat_scsi_io_t &io, std::unique_lock<std::mutex> &lk)
{
    auto *b = static_cast<std::uint8_t *>(io.buf);
    const std::uint8_t sop = io.cdb_len > 0 ? io.cdb[0] : 0;
    logged lg{d.name, sop, 0, 0, io.len, "ok"};
    auto finish = [&](const char *outcome) {
        lg.outcome = outcome;
        log_.push_back(lg);
    };
    if (sop == 0x12) {
        fault f;
        if (io.cdb_len != 6 || io.len < 36) {
            sense(io, 5, 0x24, 0, 0);
            return finish("bad inquiry");
        }
        // Operation 0 stands for the inquiry when faults are matched.
        if (take_fault(d.name, 0, &f) && f.kind == F_UNIT_ATTENTION) {
            sense(io, 6, 0x29, 0, 0);
            return finish("unit attention");
        }
        std::memset(b, 0, io.len);
        b[0] = d.byte0;
        // Counts the bytes after itself in the 36-byte answer: 36 - 5 = 31.
        b[4] = 31;
        std::memcpy(b + 8, d.vendor.data(), std::min<std::size_t>(8, d.vendor.size()));
        std::memcpy(b + 16, d.product.data(), std::min<std::size_t>(16, d.product.size()));
        return finish("ok");
    }
    if ((sop != 0x28 && sop != 0x2A) || io.cdb_len != 10) {
        sense(io, 5, 0x20, 0, 0);
        return finish("bad opcode");
    }
    // Only the appliance's processor devices speak QFC; a decoy that gets a
    // READ(10)/WRITE(10) records it.
    if (d.appliance < 0) {
        io.sys_errno = EIO;
        return finish("decoy read/write");
    }
    // The block address is no disk position but carries fields: 14 bits of circuit id, 2 of
    // sequence, 4 of tag, 9 of padding length and 3 of wait class. 0x165321 gives circuit 5,
    // sequence 2, tag 5, padding 100 and wait class 1.
    const std::uint32_t lba = rd32(io.cdb + 2), blocks = rd16(io.cdb + 7);
    lg.lba = lba;
    const std::uint32_t vcid = lba >> 18, seq2 = (lba >> 16) & 3, tag4 = (lba >> 12) & 15, pad = (lba >> 3) & 0x1FF,
                        wc = lba & 7;
    if (blocks * 512u != io.len || io.len == 0 || pad >= io.len) {
        qfc_cond(io, 0x80);
        return finish("bad length");
    }
    // The true message length. Commands move whole 512-byte blocks, so the 408 bytes of
    // GET_SRV_INFO are read as one block with padding 104.
    const std::uint32_t n = io.len - pad;
    if (sop == 0x2A) {
        for (std::uint32_t i = n; i < io.len; ++i)
            if (b[i] != 0) {
                qfc_cond(io, 0x80);
                return finish("padding not zero");
            }
    }
    appliance &ap = *appliances_[static_cast<std::size_t>(d.appliance)];
    int qop;
    // A read brings no message to name its operation. Two reserved circuit ids stand for
    // GET_SRV_INFO and VCID_ASSIGN; with other ids it depends on how far the circuit has got. A
    // write names its operation in the first byte.
    if (sop == 0x28)
        qop = vcid == 16383 ? 1 : vcid == 16382 ? 2 : -1;  // read kind decided by the circuit below
    else
        qop = n >= 1 ? b[0] : -1;
    circuit *c = nullptr;
    if (qop == -1 || (sop == 0x2A)) {
        auto ci = circuits_.find(vcid);
        c = ci != circuits_.end() ? ci->second.get() : nullptr;
        if (c == nullptr || (c->tag & 15) != tag4) {
            qfc_cond(io, 0x81);
            return finish("unknown circuit");
        }
        // After LOGIN1_CTS a read fetches LOGIN2_STC, and once that has been answered it means
        // DATA_RECV.
        if (qop == -1)
            qop = c->data_phase ? 7 : c->logged_in ? 4 : -2;
        if (qop == -2) {
            qfc_cond(io, 0x81);
            return finish("read before login");
        }
    }
    lg.qfc_op = qop;
    fault f{};
    // Looked up after the circuit check, so a command refused above does not use up a fault.
    const bool faulted = take_fault(d.name, qop, &f);
    if (faulted) {
        switch (f.kind) {
        case F_QFC_COND:
            if (f.arg != 0x82) {
                qfc_cond(io, static_cast<std::uint8_t>(f.arg), f.arg2);
                return finish("qfc condition");
            }
            break;  // the partial write takes part effect below
        case F_SENSE:
            sense(io, static_cast<std::uint8_t>(f.arg), static_cast<std::uint8_t>(f.arg2), 0, 0);
            return finish("sense");
        case F_UNIT_ATTENTION:
            sense(io, 6, 0x29, 0, 0);
            return finish("unit attention");
        case F_ABORTED:
            sense(io, 0x0B, 0x47, 0, 0);
            return finish("aborted");
        case F_CALL_ERRNO:
            io.sys_errno = static_cast<int>(f.arg);
            return finish("call failed");
        case F_HOST_STATUS:
            io.host_status = f.arg;
            return finish("host status");
        default:
            break;
        }
    }
    auto fault_is = [&](fault_kind k) { return faulted && f.kind == k; };
    switch (qop) {
    case 1: {  // GET_SRV_INFO
        if (sop != 0x28 || n != GSI_LEN) {
            qfc_cond(io, 0x80);
            return finish("bad GET_SRV_INFO");
        }
        std::memset(b, 0, io.len);
        b[0] = fault_is(F_WRONG_OPCODE) ? 2 : 1;
        std::snprintf(reinterpret_cast<char *>(b + GSI_ID), 16, "%s", ap.server_id.c_str());
        // Fills the whole field, so no NUL ends the id within it.
        if (fault_is(F_UNTERMINATED))
            std::memset(b + GSI_ID, 'U', 16);
        std::snprintf(reinterpret_cast<char *>(b + GSI_NAME), 256, "%s", ap.server_name.c_str());
        std::memcpy(b + GSI_PATH, d.path_id, 128);
        return finish("ok");
    }
    case 2: {  // VCID_ASSIGN
        if (n != VCA_LEN || seq2 != 0 || tag4 != 0 || wc != 0) {
            qfc_cond(io, 0x80);
            return finish("bad VCID_ASSIGN");
        }
        auto nc = std::make_unique<circuit>();
        // Masked to the 14 bits the block address has for it. The tag's low bits are the id's, so
        // circuit 5 has tag 0xA5C30005 and expects 5 in the address's tag bits.
        nc->vcid = next_vcid_++ & 0x3FFF;
        nc->tag = 0xA5C30000u | nc->vcid;
        for (int i = 0; i < 32; ++i)
            nc->token[i] = static_cast<std::uint8_t>(0x40 + nc->vcid + i);
        nc->appliance = d.appliance;
        std::memset(b, 0, io.len);
        b[0] = fault_is(F_WRONG_OPCODE) ? 3 : 2;
        wr16(b + HDR_VCID, nc->vcid);
        wr32(b + HDR_TAG, nc->tag);
        std::memcpy(b + HDR_TOKEN, nc->token, 32);
        std::snprintf(reinterpret_cast<char *>(b + VCA_ID), 16, "%s",
                      fault_is(F_OTHER_SERVER) ? "OTHER-ID" : ap.server_id.c_str());
        if (fault_is(F_UNTERMINATED))
            std::memset(b + VCA_NAME, 'U', 256);
        else
            std::snprintf(reinterpret_cast<char *>(b + VCA_NAME), 256, "%s", ap.server_name.c_str());
        circuits_[nc->vcid] = std::move(nc);
        return finish("ok");
    }
    default:
        break;
    }
    // Operations of a circuit: its triple first.
    auto triple_ok = [&](const std::uint8_t *h) {
        // c is not null here: the reads that have no circuit returned in the switch above.
        return rd16(h + HDR_VCID) == c->vcid && rd32(h + HDR_TAG) == c->tag &&
               std::memcmp(h + HDR_TOKEN, c->token, 32) == 0;
    };
    auto put_triple = [&](std::uint8_t *h, std::uint8_t op) {
        h[0] = fault_is(F_WRONG_OPCODE) ? static_cast<std::uint8_t>(op + 1) : op;
        wr16(h + HDR_VCID, c->vcid);
        wr32(h + HDR_TAG, fault_is(F_WRONG_TRIPLE) ? c->tag ^ 0x100 : c->tag);
        std::memcpy(h + HDR_TOKEN, c->token, 32);
    };
    switch (qop) {
    case 3: {  // LOGIN1_CTS
        // The length test comes first so that the fields looked at exist. A circuit logs in once;
        // a second LOGIN1_CTS is refused.
        if (n < L1_LEN || b[1] != 1 || !triple_ok(b) || c->logged_in) {
            qfc_cond(io, 0x80);
            return finish("bad LOGIN1_CTS");
        }
        const std::uint32_t np = rd32(b + L1_NPATHS);
        // np is bounded before it is multiplied, so 128 * np cannot overflow. Two paths need
        // exactly 336 + 256 = 592 bytes. The last byte of the 256 that start at 44 must be zero.
        if (np < 1 || np > 1024 || n != L1_LEN + 128 * np || b[44 + 255] != 0) {
            qfc_cond(io, 0x80);
            return finish("bad LOGIN1_CTS paths");
        }
        const std::uint16_t port = static_cast<std::uint16_t>(rd16(b + L1_PORT));
        std::unique_ptr<qfc_stream> s = ap.factory ? ap.factory(port) : nullptr;
        // A refusal leaves the circuit as it was, so the client may try to log in on it again.
        if (!s) {
            qfc_cond(io, 0x84);
            return finish("login refused");
        }
        // Wakes a held DATA_RECV. The callback takes no lock, and a wake-up that falls between the
        // test and the wait costs about a millisecond, since the wait is no longer than that.
        s->watch([this] { cv_.notify_all(); });
        c->stream = std::move(s);
        c->paths.clear();
        for (std::uint32_t i = 0; i < np; ++i)
            c->paths.emplace_back(b + L1_LEN + 128 * i, b + L1_LEN + 128 * (i + 1));
        c->logged_in = true;
        return finish("ok");
    }
    case 4: {  // LOGIN2_STC
        if (n != L2_LEN) {
            qfc_cond(io, 0x80);
            return finish("bad LOGIN2_STC");
        }
        // The place in the client's own list of the path this command came by; it stays 0 when
        // none matches.
        std::uint32_t sel = 0;
        for (std::size_t i = 0; i < c->paths.size(); ++i)
            if (std::memcmp(c->paths[i].data(), d.path_id, 128) == 0)
                sel = static_cast<std::uint32_t>(i);
        if (fault_is(F_SEL_PATH))
            sel = f.arg;
        std::memset(b, 0, io.len);
        put_triple(b, 4);
        wr32(b + L2_SEL, sel);
        // From here on a read on this circuit means DATA_RECV, and DATA_SEND is accepted.
        c->data_phase = true;
        return finish("ok");
    }
    case 6: {  // DATA_SEND
        if (n < DS_LEN || !triple_ok(b) || !c->data_phase) {
            qfc_cond(io, 0x80);
            return finish("bad DATA_SEND");
        }
        const std::uint64_t os = rd64(b + DS_OPSEQ), bs = rd64(b + DS_BYTESEQ);
        const std::uint32_t cnt = rd32(b + DS_NBYTES);
        // Both counters must go on where the last send ended: after two sends of 100 bytes each,
        // the next carries operation 2 and byte 200, with 2 in the address's sequence bits as
        // well.
        if (os != c->send_op || (os & 3) != seq2 || bs != c->send_bytes || n != DS_LEN + cnt) {
            qfc_cond(io, 0x80);
            return finish("DATA_SEND out of sequence");
        }
        std::uint32_t take = cnt;
        // Takes the front of the data and reports condition 0x82. send_bytes grows by what was
        // taken, so the client has to go on from there under the next operation number.
        if (fault_is(F_QFC_COND)) {  // partial write of arg2 bytes
            take = std::min(f.arg2, cnt);
            qfc_cond(io, 0x82, f.arg2);
        }
        c->stream->to_server(b + DS_LEN, take);
        ++c->send_op;
        c->send_bytes += take;
        if (fault_is(F_RESID))
            io.resid = static_cast<int>(f.arg);
        return finish(take == cnt ? "ok" : "partial write");
    }
    case 7: {  // DATA_RECV
        if (n < DR_LEN || seq2 != (c->recv_op & 3)) {
            qfc_cond(io, 0x80);
            return finish("DATA_RECV out of sequence");
        }
        const std::uint32_t req = n - DR_LEN;
        // Wait classes 3 to 7 share the last of the four hold times.
        const int hold = hold_ms_[std::min<std::uint32_t>(wc, 3)];
        if (c->stream->available() == 0 && hold > 0) {
            // Held by the wait class until bytes arrive; streams that cannot
            // wake the simulator are looked at every millisecond.
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(hold);
            // wait_for releases mu_, so a VC_SHUTDOWN may delete the circuit meanwhile. keep is
            // first compared as an address and followed only when the lookup has found it still in
            // the map.
            circuit *keep = c;
            const std::uint32_t id = c->vcid;
            auto done = [&] {
                auto ci = circuits_.find(id);
                return ci == circuits_.end() || ci->second.get() != keep || keep->stream->available() > 0 ||
                       keep->stream->ended();
            };
            ++held_;
            while (!done() && std::chrono::steady_clock::now() < until)
                cv_.wait_for(lk, std::chrono::milliseconds(1));
            --held_;
            // The same lookup once more, before c is used again after the wait.
            auto ci = circuits_.find(id);
            if (ci == circuits_.end() || ci->second.get() != keep) {
                qfc_cond(io, 0x81);
                return finish("circuit gone");
            }
        }
        if (c->stream->ended()) {
            qfc_cond(io, 0x81);
            return finish("connection closed");
        }
        std::memset(b, 0, DR_LEN);
        const std::uint32_t got = static_cast<std::uint32_t>(c->stream->from_server(b + DR_LEN, req));
        if (got == 0 && !fault_is(F_RETURN_MORE) && !fault_is(F_MIGRATE)) {
            // An empty read counts as an operation too, so the client's next read needs the next
            // sequence number.
            ++c->recv_op;
            qfc_cond(io, 0x83);
            return finish("no data");
        }
        put_triple(b, 7);
        wr64(b + DR_OPSEQ, fault_is(F_WRONG_OPSEQ) ? c->recv_op + 1 : c->recv_op);
        wr64(b + DR_BYTESEQ, c->recv_bytes);
        wr32(b + DR_REQ, fault_is(F_WRONG_REQUESTED) ? req + 512 : req);
        wr32(b + DR_RET, fault_is(F_RETURN_MORE) ? got + f.arg : got);
        // Asked after from_server, so it counts what is left for later reads.
        wr32(b + DR_PEND, static_cast<std::uint32_t>(c->stream->available()));
        if (fault_is(F_MIGRATE)) {
            wr32(b + DR_MIG, 1);
            wr32(b + DR_MIGPATH, f.arg);
        }
        // Clears the unused space and the padding: of a 512-byte read that got 100 bytes, 512 - 80
        // - 100 = 332 are zeroed.
        std::memset(b + DR_LEN + got, 0, io.len - DR_LEN - got);
        ++c->recv_op;
        c->recv_bytes += got;
        if (fault_is(F_RESID))
            io.resid = static_cast<int>(f.arg);
        return finish("ok");
    }
    case 8: {  // VC_SHUTDOWN
        if (n != SD_LEN || !triple_ok(b)) {
            qfc_cond(io, 0x80);
            return finish("bad VC_SHUTDOWN");
        }
        // Destroys the circuit with its stream, so c must not be used from here on; an attached
        // stream hangs up its connection. The wake-up lets a read held on this circuit see that it
        // is gone.
        circuits_.erase(c->vcid);
        cv_.notify_all();
        return finish("ok");
    }
    default:
        qfc_cond(io, 0x80);
        return finish("unknown operation");
    }
}

}  // namespace qzsim

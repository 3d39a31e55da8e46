// The appliance's Fibre-Channel target devices, simulated behind the SCSI
// pass-through table: INQUIRY, and the QFC operations inside READ(10) and
// WRITE(10), decoded from the command's LBA and the big-endian headers with
// this file's own offsets.  Each logged-in circuit is a byte stream handed to
// a backend (an echo, or a connection of the simulated appliance attached in
// memory).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/plat_scsi.h"

namespace qzsim {

class server;
class mem_stream;

// One circuit's byte stream on the appliance's side.
struct qfc_stream {
    virtual ~qfc_stream() = default;
    // Bytes the client sent.
    virtual void to_server(const std::uint8_t *p, std::size_t n) = 0;
    // Takes at most n bytes the server has for the client.
    virtual std::size_t from_server(std::uint8_t *p, std::size_t n) = 0;
    virtual std::size_t available() = 0;
    // The server's end has closed and everything it sent is taken: a
    // DATA_RECV then fails, as a read of a closed socket does.
    virtual bool ended() { return false; }
    // The simulator's wake-up, called when bytes may have arrived.
    virtual void watch(std::function<void()> fn) { notify = std::move(fn); }
    std::function<void()> notify;
};

// What a client sends comes straight back.
struct qfc_echo_stream : qfc_stream {
    std::mutex mu;
    std::deque<std::uint8_t> q;
    void to_server(const std::uint8_t *p, std::size_t n) override;
    std::size_t from_server(std::uint8_t *p, std::size_t n) override;
    std::size_t available() override;
};

// A circuit that is one connection of the simulated appliance, attached in
// memory (server::attach): served by the same connection code as TCP, so
// the call log and the fault rules apply as over TCP. Destroying it (the
// circuit's VC_SHUTDOWN, or its end) hangs the connection up.
struct qfc_attached_stream : qfc_stream {
    explicit qfc_attached_stream(std::shared_ptr<mem_stream> m);
    ~qfc_attached_stream() override;
    void to_server(const std::uint8_t *p, std::size_t n) override;
    std::size_t from_server(std::uint8_t *p, std::size_t n) override;
    std::size_t available() override;
    bool ended() override;
    void watch(std::function<void()> fn) override;

  private:
    std::shared_ptr<mem_stream> m_;
};

class qfc_sim {
public:
    // A stream for a circuit logged in for `port`, or null to refuse it.
    using stream_factory = std::function<std::unique_ptr<qfc_stream>(std::uint16_t port)>;
    // Circuits of an appliance served by `srv` (node `node`): a login for
    // port 2049 (NFS, MOUNT) or 111 (the port mapper) becomes a connection
    // attached in memory; any other port, or a server that takes no
    // connection, fails the login.
    static stream_factory attach_to(server &srv, int node = 0);

    enum fault_kind {
        F_QFC_COND,       // check condition, key 9, ASC arg (0x80-0x85), information arg2
        F_SENSE,          // check condition, key arg, ASC arg2
        F_UNIT_ATTENTION, // 0x29
        F_ABORTED,        // key 0x0B, before taking effect
        F_CALL_ERRNO,     // the pass-through call fails with errno arg
        F_HOST_STATUS,    // host status arg
        F_RESID,          // residue arg (the command still took effect)
        F_RETURN_MORE,    // DATA_RECV reports arg bytes more than requested
        F_WRONG_OPCODE,
        F_WRONG_TRIPLE,
        F_WRONG_OPSEQ,
        F_WRONG_REQUESTED,
        F_SEL_PATH,       // LOGIN2_STC selects path arg
        F_UNTERMINATED,   // GET_SRV_INFO / VCID_ASSIGN id without terminator
        F_OTHER_SERVER,   // VCID_ASSIGN names another server id
        F_MIGRATE,        // DATA_RECV asks to migrate to path arg
    };
    struct fault {
        std::string dev;  // "" any device
        int opcode;       // QFC opcode (1-8), 0 INQUIRY, -1 any
        int count;        // commands it applies to (-1 for ever)
        fault_kind kind;
        std::uint32_t arg = 0, arg2 = 0;
    };
    struct logged {
        std::string dev;
        std::uint8_t scsi_op;   // 0x12, 0x28, 0x2A
        int qfc_op;             // decoded, 0 for INQUIRY
        std::uint32_t lba;
        std::uint32_t len;
        std::string outcome;    // "ok" or the fault applied
    };

    // The caller installs ops() as the platform's pass-through (the
    // appliance itself calls nothing of the library).
    qfc_sim();
    ~qfc_sim();
    const plat_scsi_ops_t *ops() const { return &ops_; }
    qfc_sim(const qfc_sim &) = delete;
    qfc_sim &operator=(const qfc_sim &) = delete;

    // An appliance (server id, name) and its paths; returns its number.
    int add_appliance(const std::string &server_id, const std::string &server_name, stream_factory f);
    // A device of appliance `a` reached through route `path` (first byte of
    // the 128-byte path id; the rest derived from it).
    void add_path(int a, const std::string &dev, std::uint8_t path);
    // A device that is not the appliance's.
    void add_decoy(const std::string &dev, int listed_type, const std::string &vendor, const std::string &product,
                   std::uint8_t byte0, const std::string &server_name = "");
    void add_fault(const fault &f);
    void clear_faults();
    // How long a DATA_RECV with nothing to return is held per wait class (ms).
    void set_hold_ms(int wc, int ms);

    std::vector<logged> log() const;
    std::size_t count(int qfc_op, const std::string &dev = "") const;
    std::size_t circuits_open() const;
    // DATA_RECVs being held for data right now.
    int held() const;
    int open_handles() const;

private:
    struct appliance;
    struct device;
    struct circuit;
    static int enumerate(void *ctx, plat_scsi_enum_fn_t fn, void *arg);
    static int open(void *ctx, const char *name);
    static void close(void *ctx, int handle);
    static void execute(void *ctx, int handle, plat_scsi_io_t *io);
    void run(device &d, plat_scsi_io_t &io, std::unique_lock<std::mutex> &lk);
    bool take_fault(const std::string &dev, int opcode, fault *out);

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<appliance>> appliances_;
    std::vector<std::unique_ptr<device>> devices_;
    std::map<int, device *> handles_;
    int next_handle_ = 100;
    std::map<std::uint32_t, std::unique_ptr<circuit>> circuits_;
    std::uint32_t next_vcid_ = 1;
    std::vector<fault> faults_;
    std::vector<logged> log_;
    int hold_ms_[4] = {0, 2, 5, 20};
    int held_ = 0;
    plat_scsi_ops_t ops_;
};

}  // namespace qzsim

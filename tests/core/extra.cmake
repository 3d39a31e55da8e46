# The core's unit tests run against the remote-layer double
# (tests/support/qzcl_nfs_fake.*); *_sim_test.cpp files run the core on the
# real remote layer against the simulated appliance.
set(QZ_TEST_LIB_core stravo_below_remote)

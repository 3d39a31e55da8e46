# The remote operations run against the simulated appliance.
set(QZ_TEST_EXTRA_LIBS_remote qzsim_lib)

# A test that cannot run here: fails, saying what is missing.
message(FATAL_ERROR "${MESSAGE}")

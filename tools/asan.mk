# User Makevars for the sanitizer build (R_MAKEVARS_USER).
CXXFLAGS = -g -O1 -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
LDFLAGS += -fsanitize=address,undefined

# User Makevars for the sanitizer build (R_MAKEVARS_USER). The package compiles
# as C++17, which takes CXX17FLAGS (R then sets CXXFLAGS from it); both carry
# the sanitizers.
SANITIZE_FLAGS = -g -O1 -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
CXXFLAGS = $(SANITIZE_FLAGS)
CXX17FLAGS = $(SANITIZE_FLAGS)
LDFLAGS += -fsanitize=address,undefined

// Another program's view of the system's global atom table, for the tests:
//   atom_tool add NAME N   adds N references to the atom NAME; exit status 0
//   atom_tool count NAME   exit status: the references NAME holds (counted by
//                          dropping them one by one, then added back)
// Exit status 255 on a usage error or a refused call.
#include <windows.h>

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "add") == 0) {
        const long n = std::strtol(argv[3], nullptr, 10);
        for (long i = 0; i < n; ++i)
            if (GlobalAddAtomA(argv[2]) == 0) return 255;
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "count") == 0) {
        int n = 0;
        for (ATOM atom; n < 254 && (atom = GlobalFindAtomA(argv[2])) != 0; ++n) GlobalDeleteAtom(atom);
        for (int i = 0; i < n; ++i) GlobalAddAtomA(argv[2]);
        return n;
    }
    return 255;
}

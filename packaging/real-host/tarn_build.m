function tarn_build()
%TARN_BUILD Build tarn's six blocks with mex, for this MATLAB.
%   TARN_BUILD, run at the MATLAB prompt, builds the blocks tarn_open,
%   tarn_fetch, tarn_send, tarn_probe, tarn_accept and tarn_clear from the
%   sources in this folder with the C++ compiler selected for mex
%   (mex -setup C++):
%     Windows  Microsoft Visual C++, Visual Studio 2019 16.11 or newer, or
%              MinGW-w64 with GCC 11 or newer; both link CanAdapter.lib,
%              the import library of the vendor's CanAdapter.dll, which
%              binds each block's one operation by ordinal
%     Linux    g++ 11 or newer, against the package's bin/libCanAdapter.so
%              (and bin/libtarnatoms.so for tarn_open) with the run path
%              $ORIGIN, so that the blocks load the libraries beside them
%   The sources need C++20 (std::span, std::bit_cast); each compiler gets it
%   through its own flag variable. The MEX files go into real-host/built, a
%   folder of their own: the package's bin holds deliverables of the same
%   names that run under tarnsim only. TARN_SETUP then puts the folder on
%   the path.
%
%   The blocks are built with mex's default API, not -R2018a: their
%   mexfilerequiredapiversion then writes the release of the MATLAB that
%   builds them and the API version 0x07000000 (-R2018a would make it
%   0x08000000). The blocks call no mx function, so nothing else depends on
%   the choice.
%
%   See also TARN_SETUP, TARN_LIBRARY, TARN_LOOPBACK.

p = tarn_package('tarn_build');
blocks = tarn_blocks();
cc = feval('mex.getCompilerConfigurations', 'C++', 'Selected');
compilers = supported_compilers(p.system);
if isempty(cc)
  error('tarn:build:noCompiler', ['tarn_build: no C++ compiler is selected for mex. Run mex -setup C++, ' ...
        'choose %s, and run tarn_build again.'], compilers);
end
cc = cc(1);
kind = compiler_kind(cc, p, compilers);
check_cxx20(cc, kind);

% Every file the builds name, before the first of them runs.
needed = [{'framework/include/tarn/skeleton.h', 'interfaces/include/tarn/can.h'}, {blocks.source}];
for i = 1:numel(needed)
  need_file(p, needed{i}, 'The package is incomplete: unpack it again.');
end
for i = 1:numel(kind.libraries)
  need_file(p, kind.libraries{i}, kind.missing_library);
end

if ~exist(p.built, 'dir')
  mkdir(p.built);
end
% mex runs in real-host and names every file relative to it, so a package
% unpacked under a path with spaces builds as well.
previous = pwd;
cd(p.real_host);
back = onCleanup(@() cd(previous)); %#ok<NASGU>
for i = 1:numel(blocks)
  b = blocks(i);
  args = [kind.flags, {'-Iframework/include', '-Iinterfaces/include', b.source}, kind.link, ...
          {'-outdir', 'built'}];
  if b.atoms
    args = [args, kind.atoms];
  end
  try
    mex(args{:});
  catch err
    error('tarn:build:mex', 'tarn_build: mex could not build %s with %s. %s\n%s', ...
          b.name, cc.Name, kind.failure_hint, err.message);
  end
end
for i = 1:numel(kind.beside)
  copyfile(fullfile(p.real_host, kind.beside{i}), p.built);
end

fprintf(['tarn_build: built the six blocks (%s) with %s into\n  %s\n' ...
         'Next, tarn_setup puts that folder on the MATLAB path and says which adapter library ' ...
         'the blocks will load.\n'], strjoin({blocks.name}, ', '), cc.Name, p.built);
end

function text = supported_compilers(system)
% The compilers the blocks build with on the system, as a user chooses them.
if strcmp(system, 'Windows')
  text = ['Microsoft Visual C++ (Visual Studio 2019 16.11 or newer) or MinGW-w64 with GCC 11 or newer ' ...
          '(MATLAB finds a MinGW-w64 through the environment variable MW_MINGW64_LOC)'];
else
  text = 'g++ 11 or newer';
end
end

function kind = compiler_kind(cc, p, compilers)
% What a compiler needs: its flag variable for C++20, the oldest major
% version with C++20 as the blocks use it, how the blocks link the adapter
% library (and, for tarn_open, the atom table), the libraries they need
% beside them, and what to do when a library is missing or mex fails.
windows = strcmp(p.system, 'Windows');
kind.beside = {};
kind.atoms = {};
if windows && strcmp(cc.Manufacturer, 'Microsoft')
  kind.flags = {'COMPFLAGS=$COMPFLAGS /std:c++20'};
  kind.oldest = 16;
  kind.oldest_text = 'Visual Studio 2019 16.11 or newer';
  kind.link = {'CanAdapter.lib'};
  kind.libraries = {'CanAdapter.lib'};
  kind.failure_hint = ['(Visual Studio 2019 takes /std:c++20 from version 16.11 on: ' ...
                       'update it, or choose Visual Studio 2022 with mex -setup C++.)'];
elseif windows && strcmp(cc.Manufacturer, 'GNU')
  kind.flags = {'CXXFLAGS=$CXXFLAGS -std=c++20'};
  kind.oldest = 11;
  kind.oldest_text = 'GCC 11 or newer';
  % GNU ld finds CanAdapter.lib as -lCanAdapter.
  kind.link = {'-L.', '-lCanAdapter'};
  kind.libraries = {'CanAdapter.lib'};
  kind.failure_hint = '(The blocks need MinGW-w64 with GCC 11 or newer for C++20.)';
elseif ~windows && strcmp(cc.Manufacturer, 'GNU')
  kind.flags = {'CXXFLAGS=$CXXFLAGS -std=c++20', 'LDFLAGS=$LDFLAGS -Wl,-rpath,''$ORIGIN'''};
  kind.oldest = 11;
  kind.oldest_text = 'g++ 11 or newer';
  kind.link = {'-L../bin', '-lCanAdapter'};
  kind.atoms = {'-ltarnatoms'};
  kind.libraries = {'../bin/libCanAdapter.so', '../bin/libtarnatoms.so'};
  % The atom table is always tarn's on Linux; the adapter library is the
  % user's choice (tarn_setup).
  kind.beside = {'../bin/libtarnatoms.so'};
  kind.failure_hint = '(The blocks need g++ 11 or newer for C++20.)';
else
  error('tarn:build:unsupportedCompiler', ['tarn_build: mex builds C++ with %s, which tarn''s blocks ' ...
        'are not built with on %s. Run mex -setup C++, choose %s, and run tarn_build again.'], ...
        cc.Name, p.system, compilers);
end
if ~windows
  kind.missing_library = ['On Linux the blocks link tarn''s libCanAdapter.so and libtarnatoms.so ' ...
                          'from the bin folder of tarn''s Linux package (tarn-<version>-Linux.tar.gz): ' ...
                          'run tarn_build in that package.'];
else
  kind.missing_library = ['CanAdapter.lib is the import library of the vendor''s CanAdapter.dll ' ...
                          'that every tarn package holds: unpack the package again.'];
end
end

function check_cxx20(cc, kind)
% Refuses a compiler older than the oldest with C++20, when its version is
% known: MATLAB gives it on Windows; on Linux it is the compiler's own word.
version = cc.Version;
if isempty(version) && ~isempty(cc.Location)
  [status, out] = system(['"' cc.Location '" -dumpversion']);
  if status == 0
    version = strtrim(out);
  end
end
major = str2double(regexp(version, '^[0-9]+', 'match', 'once'));
if ~isnan(major) && major < kind.oldest
  error('tarn:build:noCxx20', ['tarn_build: %s (version %s) has no C++20 as the blocks use it ' ...
        '(std::bit_cast): they need %s. Install one, choose it with mex -setup C++, ' ...
        'and run tarn_build again.'], cc.Name, version, kind.oldest_text);
end
end

function need_file(p, file, what_to_do)
path = fullfile(p.real_host, file);
if ~tarn_is_file(path)
  error('tarn:build:missing', 'tarn_build: %s is missing. %s', path, what_to_do);
end
end

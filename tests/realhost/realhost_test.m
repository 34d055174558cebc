% The real-host scripts of an unpacked package (real-host/tarn_build.m,
% tarn_setup.m, tarn_library.m, tarn_loopback.m), run in GNU Octave with
% the stand-ins of the host's functions (stand-ins/) first on the path, one
% case after another in this one process:
%   octave-cli --norc --quiet realhost_test.m CONFIG
% CONFIG holds name=value lines:
%   package        the unpacked package (a copy the cases may change)
%   system         the package's system, Linux or Windows
%   plans          what tarnsim check printed for examples/all_blocks.toml:
%                  the blocks' port plans
%   loopback_toml  examples/loopback.toml, and its golden trace
%   loopback_csv
%   source         tarn's sources: the interface source and host record
%                  that the real builds link in place of the host's
%   build_kind     g++ or mingw: the compiler kind whose mex calls become
%   cxx            real builds with the compiler cxx; the others' MEX files
%                  are placeholders
%   scratch        the case's scratch folder
%   built_out      where the real build's MEX files are copied for the
%                  checks that follow (import tables, tarnsim runs)
% Every case's failures are printed; the exit status is 1 when one failed.
1;

% ---- expectations

function expect(condition, varargin)
global TARN_FAILURES
if ~condition
  TARN_FAILURES{end + 1} = sprintf(varargin{:});
end
end

function yes = same_set(a, b)
% Whether two lists of text hold the same items, whatever their order and shape.
yes = isequal(sort(a(:))', sort(b(:))');
end

function expect_match(text, pattern, what)
expect(~isempty(regexp(text, pattern, 'once')), '%s: expected /%s/ in:\n%s', what, pattern, text);
end

% ---- what the cases read: configuration, port plans, the model and its trace

function cfg = read_config(file)
cfg = struct();
for line = strsplit(fileread(file), "\n")
  token = regexp(line{1}, '^([a-z_]+)=(.*)$', 'tokens', 'once');
  if ~isempty(token)
    cfg.(token{1}) = token{2};
  end
end
end

function plans = read_plans(file)
% Each tarn block's input and output widths and the names of what they
% carry ("bit rate", "data" of "data 0 to 7"), from the first block of its
% type that tarnsim check lists.
plans = struct('name', {}, 'inputs', {}, 'outputs', {}, 'input_names', {}, 'output_names', {});
current = 0;
for line = strsplit(fileread(file), "\n")
  text = line{1};
  block = regexp(text, '^[0-9]+\. \S+ \(([a-z_]+), line [0-9]+\)', 'tokens', 'once');
  port = regexp(text, '^ +(input|output) [0-9]+: width ([0-9]+), ([^,]+)', 'tokens', 'once');
  if ~isempty(block)
    current = 0;
    if strncmp(block{1}, 'tarn_', 5) && ~any(strcmp({plans.name}, block{1}))
      plans(end + 1) = struct('name', block{1}, 'inputs', [], 'outputs', [], 'input_names', {{}}, ...
                              'output_names', {{}});
      current = numel(plans);
    end
  elseif ~isempty(port) && current > 0
    plans(current).([port{1} 's'])(end + 1) = str2double(port{2});
    plans(current).([port{1} '_names']){end + 1} = regexprep(port{3}, ' 0 to [0-9]+$', '');
  end
end
end

function model = read_model(file)
% The keys of examples/loopback.toml, which this reader knows one by one so
% that a key it does not know stops the test rather than go unchecked.
model.top = struct();
model.blocks = {};
for line = strsplit(fileread(file), "\n")
  text = strtrim(strip_comment(line{1}));
  if isempty(text)
    continue
  elseif strcmp(text, '[[block]]')
    model.blocks{end + 1} = struct('name', '', 'type', '', 'value', [], 'inputs', {{}}, 'start', [], ...
                                   'increment', [], 'log', false);
    continue
  end
  token = regexp(text, '^([a-z_]+) *= *(.+)$', 'tokens', 'once');
  if isempty(token)
    error('read_model: %s: cannot read "%s"', file, text);
  end
  [key, value] = deal(token{1}, toml_value(token{2}));
  if isempty(model.blocks)
    if ~any(strcmp(key, {'stop_time', 'steps'}))
      error('read_model: %s: the test does not know the model key %s', file, key);
    end
    model.top.(key) = value;
  else
    if ~any(strcmp(key, {'name', 'type', 'value', 'inputs', 'start', 'increment', 'log'}))
      error('read_model: %s: the test does not know the block key %s', file, key);
    end
    model.blocks{end}.(key) = value;
  end
end
model.blocks = [model.blocks{:}];
end

function text = strip_comment(text)
quoted = false;
for i = 1:numel(text)
  if text(i) == '"'
    quoted = ~quoted;
  elseif text(i) == '#' && ~quoted
    text = text(1:i - 1);
    return
  end
end
end

function value = toml_value(text)
if text(1) == '"'
  value = text(2:end - 1);
elseif text(1) == '['
  items = strtrim(strsplit(text(2:end - 1), ','));
  if all(cellfun(@(s) s(1) == '"', items))
    value = cellfun(@(s) s(2:end - 1), items, 'UniformOutput', false);
  else
    value = cellfun(@toml_value, items);
  end
elseif any(strcmp(text, {'true', 'false'}))
  value = strcmp(text, 'true');
elseif strncmp(text, '0x', 2)
  value = hex2dec(text(3:end));
else
  value = str2double(text);
end
end

function trace = read_trace(file)
lines = strsplit(strtrim(fileread(file)), "\n");
trace.text = lines;
trace.header = strsplit(lines{1}, ',');
trace.values = cell2mat(cellfun(@(l) str2double(strsplit(l, ',')), lines(2:end)', 'UniformOutput', false));
end

% ---- the host the cases play

function reset_host(cfg)
% A fresh host: nothing loaded, saved or called, the package's built folder
% gone, the path, the current folder and the environment as at the start.
global TARN_HOST TARN_BASE
TARN_HOST = struct();
TARN_HOST.mexext = 'mexa64';
TARN_HOST.compiler = [];
TARN_HOST.build = [];
TARN_HOST.mex_fails_on = '';
TARN_HOST.calls = {};
TARN_HOST.plans = TARN_BASE.plans;
TARN_HOST.golden = TARN_BASE.golden;
TARN_HOST.systems = struct('name', {}, 'type', {}, 'params', {}, 'dirty', {}, 'file', {});
TARN_HOST.blocks = struct('path', {}, 'type', {}, 'reference', {}, 'params', {});
TARN_HOST.lines = struct('system', {}, 'from', {}, 'to', {});
TARN_HOST.saved = struct('file', {}, 'system', {}, 'blocks', {}, 'lines', {});
path(TARN_BASE.path);
cd(TARN_BASE.pwd);
setenv('PATH', TARN_BASE.env_path);
setenv('LD_LIBRARY_PATH', '');
built = fullfile(cfg.package, 'real-host', 'built');
if exist(built, 'dir')
  confirm_recursive_rmdir(false, 'local');
  rmdir(built, 's');
end
if exist(cfg.scratch, 'dir')
  confirm_recursive_rmdir(false, 'local');
  rmdir(cfg.scratch, 's');
end
mkdir(cfg.scratch);
cd(fullfile(cfg.package, 'real-host'));
end

function cc = compiler(which_one, cfg)
% The compilers a user may have selected, with the properties the host
% gives them.
switch which_one
  case 'msvc'
    cc = struct('Name', 'Microsoft Visual C++ 2022', 'Manufacturer', 'Microsoft', 'Language', 'C++', ...
                'Version', '17.0', 'Location', 'C:\Program Files\Microsoft Visual Studio\2022\Community', ...
                'ShortName', 'MSVCPP170');
  case 'msvc2017'
    cc = struct('Name', 'Microsoft Visual C++ 2017', 'Manufacturer', 'Microsoft', 'Language', 'C++', ...
                'Version', '15.0', 'Location', 'C:\Program Files (x86)\Microsoft Visual Studio\2017\Community', ...
                'ShortName', 'MSVCPP150');
  case 'mingw'
    cc = struct('Name', 'MinGW64 Compiler (C++)', 'Manufacturer', 'GNU', 'Language', 'C++', ...
                'Version', '12.2.0', 'Location', 'C:\mingw64', 'ShortName', 'mingw64-g++');
  case 'mingw81'
    cc = compiler('mingw', cfg);
    cc.Version = '8.1.0';
    cc.Location = 'C:\ProgramData\MATLAB\SupportPackages\R2023a\3P.instrset\mingw_w64.instrset';
  case 'g++'
    % On Linux the host gives no version, only where the compiler is.
    location = '';
    if strcmp(cfg.build_kind, 'g++')
      location = cfg.cxx;
    end
    cc = struct('Name', 'g++', 'Manufacturer', 'GNU', 'Language', 'C++', 'Version', '', ...
                'Location', location, 'ShortName', 'g++');
  case 'g++9'
    cc = compiler('g++', cfg);
    cc.Location = fullfile(cfg.scratch, 'g++ 9');
    file = fopen(cc.Location, 'w');
    fprintf(file, '#!/bin/sh\necho 9\n');
    fclose(file);
    system(sprintf('chmod +x ''%s''', cc.Location));
  case 'intel'
    cc = struct('Name', 'Intel oneAPI 2023 for C++ with Microsoft Visual Studio 2022', 'Manufacturer', 'Intel', ...
                'Language', 'C++', 'Version', '2023.0', 'Location', 'C:\Program Files (x86)\Intel\oneAPI', ...
                'ShortName', 'INTELCPP23MSVS2022');
end
end

function system_for = kind_system(kind)
if any(strcmp(kind, {'msvc', 'mingw'}))
  system_for = 'Windows';
else
  system_for = 'Linux';
end
end

function play(cfg, kind, which_one)
% The host of the system the compiler kind builds for, with that compiler
% selected; its mex builds for real when the kind is the one this build has
% a compiler of.
global TARN_HOST
if nargin < 3
  which_one = kind;
end
if strcmp(kind_system(kind), 'Windows')
  TARN_HOST.mexext = 'mexw64';
else
  TARN_HOST.mexext = 'mexa64';
end
TARN_HOST.compiler = compiler(which_one, cfg);
if strcmp(kind, cfg.build_kind)
  % The stand-in headers, and tarn's block record alone beside them, so
  % that every other header comes from the package.
  host = fullfile(fileparts(mfilename('fullpath')), 'host');
  record = fullfile(cfg.scratch, 'host-record');
  if ~exist(fullfile(record, 'tarn_sim'), 'dir')
    mkdir(fullfile(record, 'tarn_sim'));
  end
  copyfile(fullfile(cfg.source, 'interfaces', 'include', 'tarn_sim', 'record.h'), fullfile(record, 'tarn_sim'));
  b.cxx = cfg.cxx;
  b.includes = {['-I' host], ['-I' record]};
  b.interface = fullfile(cfg.source, 'platform', 'host', 'interface.cpp');
  b.scratch = cfg.scratch;
  if strcmp(kind, 'g++')
    % mex's defaults for g++ on Linux, its own exports map in tarn's.
    b.defaults = struct('CXXFLAGS', '-fexceptions -fPIC -fno-omit-frame-pointer -pthread -std=c++11', ...
                        'OPTIMFLAGS', '-O2 -DNDEBUG', 'LDFLAGS', sprintf(['-pthread -Wl,--no-undefined -shared ' ...
                        '-Wl,--version-script=''%s'''], fullfile(cfg.source, 'platform', 'host', 'exports.map')));
  else
    % mex's defaults for MinGW-w64, with its runtime linked in so that the
    % result runs under Wine without MinGW's DLLs.
    b.defaults = struct('CXXFLAGS', '-fexceptions -fno-omit-frame-pointer -std=c++11', ...
                        'OPTIMFLAGS', '-O2 -DNDEBUG', ...
                        'LDFLAGS', '-shared -static -static-libgcc -static-libstdc++ -Wl,--no-undefined');
  end
  TARN_HOST.build = b;
end
end

function r = run_script(command)
% Runs a script's call and says what it printed, warned and raised, and
% the value it gave to result; the current folder must be the same after
% it, whatever happened.
before = pwd;
r = struct('output', '', 'id', '', 'message', '', 'ok', true, 'result', []);
lastwarn('');
try
  r.output = evalc(command);
  if exist('result', 'var')
    r.result = result;
  end
catch err
  r.ok = false;
  r.id = err.identifier;
  r.message = err.message;
end
expect(strcmp(pwd, before), '%s left the current folder at %s, not %s', command, pwd, before);
end

function expect_refusal(r, command, id, pattern)
expect(~r.ok, '%s ran to its end, but should have refused with %s', command, id);
if ~r.ok
  expect(strcmp(r.id, id), '%s: refused with the identifier %s, not %s: %s', command, r.id, id, r.message);
  expect_match(r.message, pattern, command);
end
end

function expect_done(r, command)
expect(r.ok, '%s failed: %s (%s)', command, r.message, r.id);
end

function calls = calls_of(fn)
global TARN_HOST
calls = TARN_HOST.calls(cellfun(@(c) strcmp(c.fn, fn), TARN_HOST.calls));
end

% ---- the checks of a build

function check_mex_calls(cfg, kind)
% tarn_build's mex calls, one a block, each naming files that exist as mex
% finds them from the folder it runs in, with the kind's flag variable for
% C++20, no API option (the default API, whose version word is
% 0x07000000), the adapter library linked as the kind links it, and the
% atom table for the blocks that call it.
global TARN_HOST
calls = calls_of('mex');
names = {TARN_HOST.plans.name};
expect(numel(calls) == numel(names), '%s: %d mex calls for %d blocks', kind, numel(calls), numel(names));
built_ones = {};
real_host = fullfile(cfg.package, 'real-host');
for c = calls
  call = c{1};
  args = call.args;
  expect(strcmp(call.pwd, real_host), '%s: mex ran in %s, not in real-host', kind, call.pwd);
  files = args(~strncmp(args, '-', 1) & cellfun(@isempty, regexp(args, '^[A-Z_]+=', 'once')));
  options = args(strncmp(args, '-', 1));
  at = @(p) fullfile(call.pwd, p);
  sources = files(~cellfun(@isempty, regexp(files, '\.cpp$', 'once')));
  expect(numel(sources) == 1, '%s: a mex call names the sources %s', kind, strjoin(sources, ' '));
  if isempty(sources)
    continue
  end
  [~, block] = fileparts(sources{1});
  built_ones{end + 1} = block; %#ok<AGROW>
  for f = files
    if ~any(strcmp(f{1}, {'built'}))
      expect(exist(at(f{1}), 'file') == 2, '%s: mex names %s, which the package lacks', kind, f{1});
    end
  end
  includes = regexprep(options(strncmp(options, '-I', 2)), '^-I', '');
  for d = includes
    expect(exist(at(d{1}), 'dir') == 7, '%s: mex includes %s, which the package lacks', kind, d{1});
  end
  expect(any(cellfun(@(d) exist(fullfile(at(d), 'tarn', 'skeleton.h'), 'file') == 2, includes)) && ...
         any(cellfun(@(d) exist(fullfile(at(d), 'tarn', 'can.h'), 'file') == 2, includes)), ...
         '%s: the mex call of %s does not include the framework and the interfaces', kind, block);
  api = options(~cellfun(@isempty, regexp(options, '^-(R20|largeArrayDims|compatibleArrayDims)', 'once')));
  expect(isempty(api), '%s: mex builds %s with %s, not with the default API (version word 0x07000000)', ...
         kind, block, strjoin(api, ' '));
  outdir = find(strcmp(args, '-outdir'));
  expect(numel(outdir) == 1 && outdir < numel(args) && strcmp(args{outdir + 1}, 'built'), ...
         '%s: mex does not put %s into built', kind, block);
  vars = args(~cellfun(@isempty, regexp(args, '^[A-Z_]+=', 'once')));
  var_names = regexprep(vars, '=.*$', '');
  calls_atoms = ~isempty(strfind(fileread(at(sources{1})), 'GlobalFindAtomA'));
  libraries = regexprep(options(strncmp(options, '-l', 2)), '^-l', '');
  library_dirs = regexprep(options(strncmp(options, '-L', 2)), '^-L', '');
  switch kind
    case 'msvc'
      expect(isequal(var_names, {'COMPFLAGS'}) && ~isempty(regexp(vars{1}, '^COMPFLAGS=\$COMPFLAGS .*/std:c\+\+20', 'once')), ...
             'msvc: %s is built with %s, not COMPFLAGS=$COMPFLAGS /std:c++20', block, strjoin(vars, ' '));
      expect(any(strcmp(files, 'CanAdapter.lib')) && isempty(libraries), ...
             'msvc: %s does not link CanAdapter.lib alone', block);
    case 'mingw'
      expect(isequal(var_names, {'CXXFLAGS'}) && ~isempty(regexp(vars{1}, '^CXXFLAGS=\$CXXFLAGS .*-std=c\+\+20', 'once')), ...
             'mingw: %s is built with %s, not CXXFLAGS=$CXXFLAGS -std=c++20', block, strjoin(vars, ' '));
      expect(isequal(libraries, {'CanAdapter'}), 'mingw: %s links %s, not CanAdapter', block, strjoin(libraries, ' '));
    case 'g++'
      expect(isequal(sort(var_names), {'CXXFLAGS', 'LDFLAGS'}) && ...
             any(~cellfun(@isempty, regexp(vars, '^CXXFLAGS=\$CXXFLAGS .*-std=c\+\+20', 'once'))) && ...
             any(~cellfun(@isempty, regexp(vars, '^LDFLAGS=\$LDFLAGS .*-Wl,-rpath,''\$ORIGIN''', 'once'))), ...
             'g++: %s is built with %s, not CXXFLAGS=$CXXFLAGS -std=c++20 and LDFLAGS=$LDFLAGS -Wl,-rpath,''$ORIGIN''', ...
             block, strjoin(vars, ' '));
      expected = {'CanAdapter'};
      if calls_atoms
        expected{end + 1} = 'tarnatoms';
      end
      expect(same_set(libraries, expected), 'g++: %s links %s, not %s', block, ...
             strjoin(libraries, ' '), strjoin(expected, ' '));
  end
  % Each library mex names is where the kind's linker looks for it.
  for l = libraries
    if strcmp(kind, 'g++')
      candidates = {['lib' l{1} '.so']};
    else
      candidates = {['lib' l{1} '.dll.a'], [l{1} '.dll.a'], ['lib' l{1} '.a'], [l{1} '.lib']};
    end
    found = false;
    for d = library_dirs
      for n = candidates
        found = found || exist(fullfile(at(d{1}), n{1}), 'file') == 2;
      end
    end
    expect(found, '%s: mex links -l%s, which no -L folder of %s holds', kind, l{1}, block);
  end
  target = fullfile(real_host, 'built', [block '.' TARN_HOST.mexext]);
  expect(exist(target, 'file') == 2, '%s: %s was not built', kind, target);
end
expect(same_set(built_ones, names), '%s: mex built %s, not the blocks %s', kind, ...
       strjoin(built_ones, ' '), strjoin(names, ' '));
end

function build(cfg, kind)
% tarn_build with the kind's compiler selected, to its end, with
% placeholder MEX files: the cases after the builds' own need only files.
global TARN_HOST
play(cfg, kind);
TARN_HOST.build = [];
r = run_script('tarn_build()');
expect_done(r, ['tarn_build with ' kind]);
end

% ---- the cases

function case_builds(cfg, kind)
% Each compiler kind, to the end: its mex calls, and the folder and the
% next step said.
play(cfg, kind);
r = run_script('tarn_build()');
expect_done(r, ['tarn_build with ' kind]);
if ~r.ok
  return
end
check_mex_calls(cfg, kind);
built = fullfile(cfg.package, 'real-host', 'built');
expect_match(r.output, regexptranslate('escape', built), ['tarn_build with ' kind ' names the folder']);
expect_match(r.output, 'Next, tarn_setup', ['tarn_build with ' kind ' says what comes next']);
if strcmp(kind, 'g++')
  expect(exist(fullfile(built, 'libtarnatoms.so'), 'file') == 2, 'g++: libtarnatoms.so is not beside the blocks');
end
if strcmp(kind, cfg.build_kind)
  % The real build, for the checks that follow this process.
  copyfile(built, cfg.built_out);
end
end

function case_build_from_elsewhere(cfg)
% Run from another folder, with real-host on the path: the blocks still go
% into real-host/built, and the current folder is as it was.
play(cfg, 'msvc');
addpath(fullfile(cfg.package, 'real-host'));
cd(cfg.scratch);
r = run_script('tarn_build()');
expect_done(r, 'tarn_build from another folder');
check_mex_calls(cfg, 'msvc');
end

function case_refusals(cfg)
% Each failure a user meets: one message, saying what to do.
global TARN_HOST
real_host = fullfile(cfg.package, 'real-host');
refusals = {
  % what                  kind     compiler    id                                 message
  'no compiler',          'msvc',  'none',     'tarn:build:noCompiler',           'no C\+\+ compiler is selected for mex\. Run mex -setup C\+\+, choose Microsoft Visual C\+\+ \(Visual Studio 2019 16\.11 or newer\) or MinGW-w64 with GCC 11 or newer'
  'no compiler on Linux', 'g++',   'none',     'tarn:build:noCompiler',           'choose g\+\+ 11 or newer'
  'Visual C++ 2017',      'msvc',  'msvc2017', 'tarn:build:noCxx20',              'Microsoft Visual C\+\+ 2017 \(version 15\.0\) has no C\+\+20 .*need Visual Studio 2019 16\.11 or newer'
  'MinGW-w64 8.1',        'mingw', 'mingw81',  'tarn:build:noCxx20',              'MinGW64 Compiler \(C\+\+\) \(version 8\.1\.0\) has no C\+\+20 .*need GCC 11 or newer'
  'g++ 9',                'g++',   'g++9',     'tarn:build:noCxx20',              'g\+\+ \(version 9\) has no C\+\+20 .*need g\+\+ 11 or newer'
  'Intel on Windows',     'msvc',  'intel',    'tarn:build:unsupportedCompiler',  'Intel oneAPI .* which tarn''s blocks are not built with on Windows\. Run mex -setup C\+\+, choose Microsoft Visual C\+\+'
  'Visual C++ on Linux',  'g++',   'msvc',     'tarn:build:unsupportedCompiler',  'not built with on Linux\. Run mex -setup C\+\+, choose g\+\+ 11 or newer'
};
for i = 1:size(refusals, 1)
  [what, kind, which_one, id, pattern] = refusals{i, :};
  reset_host(cfg);
  if strcmp(which_one, 'none')
    play(cfg, kind);
    TARN_HOST.compiler = [];
  else
    play(cfg, kind, which_one);
  end
  r = run_script('tarn_build()');
  expect_refusal(r, ['tarn_build (' what ')'], id, pattern);
  expect(isempty(calls_of('mex')), 'tarn_build (%s) called mex', what);
end

% A system tarn has nothing for.
reset_host(cfg);
play(cfg, 'g++');
TARN_HOST.mexext = 'mexmaca64';
for script = {'tarn_build', 'tarn_setup', 'tarn_library', 'tarn_loopback'}
  r = run_script([script{1} '()']);
  expect_refusal(r, [script{1} ' on a Mac'], 'tarn:system', ['^' script{1} ': tarn''s blocks are built for 64-bit Windows']);
end

% A file of the package missing: moved away for the case, and back.
missing = {
  'g++',   'blocks/tarn_send.cpp',        'blocks/tarn_send\.cpp is missing\. The package is incomplete: unpack it again\.'
  'msvc',  'CanAdapter.lib',              'CanAdapter\.lib is missing\. CanAdapter\.lib is the import library of the vendor''s CanAdapter\.dll'
  'mingw', 'CanAdapter.lib',              'CanAdapter\.lib is missing\.'
  'g++',   '../bin/libCanAdapter.so',     'libCanAdapter\.so is missing\. On Linux the blocks link tarn''s libCanAdapter\.so and libtarnatoms\.so from the bin folder of tarn''s Linux package'
};
for i = 1:size(missing, 1)
  [kind, file, pattern] = missing{i, :};
  reset_host(cfg);
  play(cfg, kind);
  path_of = fullfile(real_host, file);
  moved = exist(path_of, 'file') == 2;
  if moved
    movefile(path_of, [path_of '.away']);
  end
  r = run_script('tarn_build()');
  if moved
    movefile([path_of '.away'], path_of);
  end
  expect_refusal(r, ['tarn_build without ' file], 'tarn:build:missing', pattern);
  expect(isempty(calls_of('mex')), 'tarn_build without %s called mex', file);
end

% mex failing on one block: the message names the block and the compiler,
% and carries mex's own.
reset_host(cfg);
play(cfg, 'mingw');
TARN_HOST.build = [];
TARN_HOST.mex_fails_on = 'tarn_fetch';
r = run_script('tarn_build()');
expect_refusal(r, 'tarn_build when mex fails', 'tarn:build:mex', ...
               'mex could not build tarn_fetch with MinGW64 Compiler \(C\+\+\)\. \(The blocks need MinGW-w64 with GCC 11 or newer for C\+\+20\.\)\s+Error building with ''MinGW64 Compiler \(C\+\+\)''\.');
end

function case_setup(cfg)
% tarn_setup after a build for each system: refused without the blocks,
% the folder first on the path, the adapter library the blocks will load
% said, wherever the system finds it, and its absence warned of with what
% to copy where.
global TARN_HOST
real_host = fullfile(cfg.package, 'real-host');
built = fullfile(real_host, 'built');
root = cfg.package;

% Before any build.
reset_host(cfg);
play(cfg, 'g++');
r = run_script('tarn_setup()');
expect_refusal(r, 'tarn_setup before tarn_build', 'tarn:setup:notBuilt', 'no blocks are built in .* yet: run tarn_build first\.');

% A block of the build missing, and on Linux the atom table beside them.
kind = native_kind(cfg);
reset_host(cfg);
build(cfg, kind);
delete(fullfile(built, ['tarn_probe.' TARN_HOST.mexext]));
r = run_script('tarn_setup()');
expect_refusal(r, 'tarn_setup without tarn_probe', 'tarn:setup:notBuilt', ...
               ['^tarn_setup: .*tarn_probe\.' TARN_HOST.mexext ' is missing: run tarn_build again\.$']);
if strcmp(kind, 'g++')
  reset_host(cfg);
  build(cfg, kind);
  delete(fullfile(built, 'libtarnatoms.so'));
  r = run_script('tarn_setup();');
  expect_match(r.output, 'libtarnatoms\.so, the atom table tarn_open calls, is not beside the blocks, so tarn_open will not load: run tarn_build again', ...
               'tarn_setup without libtarnatoms.so');
end

% Each system's adapter libraries, as they are found.
if strcmp(cfg.system, 'Linux')
  stand_in = fullfile(root, 'bin', 'libCanAdapter.so');
  socketcan = fullfile(root, 'bin', 'socketcan', 'libCanAdapter.so');
  linux = {
    % put where                     library     kind         said
    'nowhere',                      '',         '',          'tarn:setup:noAdapter'
    'beside',                       stand_in,   'stand-in',  'tarn''s stand-in adapter library: a virtual CAN bus inside this MATLAB process, no hardware .*It must never sit beside the blocks in a real setup'
    'beside',                       socketcan,  'socketcan', 'tarn''s SocketCAN library: channel handle 81 \+ n is the interface can<n>'
    'LD_LIBRARY_PATH',              'other',    'other',     'through LD_LIBRARY_PATH\), an adapter library that is not tarn''s'
  };
else
  linux = cell(0, 4);
end
windows = {
  'nowhere',                        '',         '',          'tarn:setup:noAdapter'
  'beside',                         'other',    'vendor',    'beside the blocks\), which is not tarn''s stand-in: the vendor''s library, bound by ordinal'
  'PATH',                           'other',    'vendor',    'through PATH\), which is not tarn''s stand-in'
};
if strcmp(cfg.system, 'Windows')
  windows(end + 1, :) = {'beside', fullfile(root, 'stand-in', 'CanAdapter.dll'), 'stand-in', ...
                         'tarn''s stand-in adapter library: a virtual CAN bus'};
end
for kind = {'g++', 'msvc'}
  if strcmp(kind{1}, 'g++')
    places = linux;
  else
    places = windows;
  end
  for i = 1:size(places, 1)
    [where, library, adapter_kind, said] = places{i, :};
    reset_host(cfg);
    build(cfg, kind{1});
    name = 'libCanAdapter.so';
    if strcmp(kind{1}, 'msvc')
      name = 'CanAdapter.dll';
    end
    if strcmp(library, 'other')
      library = fullfile(cfg.scratch, name);
      file = fopen(library, 'w');
      fprintf(file, 'an adapter library that is none of tarn''s\n');
      fclose(file);
    end
    switch where
      case 'beside'
        copyfile(library, fullfile(built, name));
      case 'PATH'
        setenv('PATH', [cfg.scratch pathsep getenv('PATH')]);
      case 'LD_LIBRARY_PATH'
        setenv('LD_LIBRARY_PATH', cfg.scratch);
    end
    r = run_script('result = tarn_setup();');
    what = sprintf('tarn_setup (%s, adapter %s)', kind{1}, where);
    expect_done(r, what);
    on_path = setdiff(strsplit(path, pathsep), {'.'}, 'stable');
    expect(~isempty(on_path) && strcmp(on_path{1}, built), '%s: %s is not first on the path', what, built);
    if strcmp(where, 'nowhere')
      [~, id] = lastwarn();
      expect(strcmp(id, 'tarn:setup:noAdapter'), '%s: no warning that the blocks will not load: %s', what, r.output);
      if strcmp(kind{1}, 'g++')
        expect_match(r.output, 'no libCanAdapter\.so is beside the blocks or on LD_LIBRARY_PATH, so they will not load', what);
        offered = {stand_in, socketcan};
      else
        expect_match(r.output, 'no CanAdapter\.dll is beside the blocks or on Windows'' search path, so they will not load', what);
        offered = {};
        if strcmp(cfg.system, 'Windows')
          offered = {fullfile(root, 'stand-in', 'CanAdapter.dll')};
        else
          expect_match(r.output, 'it is stand-in\\CanAdapter\.dll in tarn''s Windows package', what);
        end
      end
      for f = offered
        expect_match(r.output, regexptranslate('escape', sprintf('copyfile(''%s'', ''%s'')', f{1}, built)), what);
        expect(exist(f{1}, 'file') == 2, '%s offers %s, which the package lacks', what, f{1});
      end
    else
      expect_match(r.output, said, what);
      expect(strcmp(r.result.adapter_kind, adapter_kind), '%s: the adapter is said to be %s, not %s', what, ...
             r.result.adapter_kind, adapter_kind);
    end
    expect(isempty(regexp(r.output, 'shadow|runs .*, not the built', 'once')), '%s warns of a shadow: %s', what, r.output);
  end
end
end

function kind = native_kind(cfg)
% The compiler kind of the package's own system.
if strcmp(cfg.system, 'Linux')
  kind = 'g++';
else
  kind = 'mingw';
end
end

function case_shadow(cfg)
% A deliverable of bin/, built for tarnsim only, that would run in a built
% block's place: from the current folder, tarn_setup warns of it; put first
% on the path after tarn_setup, tarn_loopback refuses to run with it.
global TARN_HOST
bin = fullfile(cfg.package, 'bin');
build(cfg, native_kind(cfg));
addpath(fullfile(cfg.package, 'real-host'));
cd(bin);
r = run_script('tarn_setup();');
expect_done(r, 'tarn_setup from bin');
for name = {TARN_HOST.plans.name}
  expect_match(r.output, ['tarn_setup: ' name{1} ' runs ' ...
               regexptranslate('escape', fullfile(bin, [name{1} '.' TARN_HOST.mexext])) ...
               ', a deliverable built for tarnsim only, which refuses every call in MATLAB, not the built .*: ' ...
               'change the current folder \(cd\) away from ' regexptranslate('escape', bin)], 'tarn_setup from bin');
end
cd(fullfile(cfg.package, 'real-host'));
r = run_script('tarn_setup(); tarn_library(); addpath(fullfile(fileparts(pwd), ''bin''), ''-begin''); tarn_loopback();');
expect_refusal(r, 'tarn_loopback with bin first on the path', 'tarn:loopback:shadowed', ...
               ['^tarn_loopback: (tarn_[a-z]+) runs .*bin/\1\.' TARN_HOST.mexext ', a deliverable built for tarnsim only.*: ' ...
                'take its folder off the path: rmpath']);
expect(isempty(calls_of('sim')), 'tarn_loopback ran the model with a tarnsim-only deliverable first');

% Another file of a block's name, not tarn's: named as such.
reset_host(cfg);
build(cfg, 'msvc');
other = fullfile(cfg.scratch, 'tarn_fetch.mexw64');
copyfile(fullfile(cfg.package, 'real-host', 'CanAdapter.lib'), other);
addpath(fullfile(cfg.package, 'real-host'));
r = run_script(sprintf('tarn_setup(); tarn_library(); addpath(''%s'', ''-begin''); tarn_loopback();', cfg.scratch));
expect_refusal(r, 'tarn_loopback with another tarn_fetch first', 'tarn:loopback:shadowed', ...
               ['^tarn_loopback: tarn_fetch runs ' regexptranslate('escape', other) ', not the built ']);
end

function check_mask(what, plan, display)
% A mask shows the block's name and labels each port of the plan, port 1
% of each side first: the channel in, the status word out; a port wider
% than one element says its width.
expect_match(display, ['disp\(''' plan.name '''\)'], [what ': the mask of ' plan.name]);
for side = {'input', 'output'}
  labels = regexp(display, ['port_label\(''' side{1} ''', ([0-9]+), ''([^'']*)''\)'], 'tokens');
  widths = plan.([side{1} 's']);
  numbers = cellfun(@(t) str2double(t{1}), labels);
  expect(isequal(numbers, 1:numel(widths)), '%s: the mask of %s labels the %s ports %s, but it has %d', ...
         what, plan.name, side{1}, mat2str(numbers), numel(widths));
  for k = 1:min(numel(labels), numel(widths))
    label = labels{k}{2};
    width = regexp(label, '\[([0-9]+)\]$', 'tokens', 'once');
    labelled = 1;
    if ~isempty(width)
      labelled = str2double(width{1});
    end
    expect(labelled == widths(k), '%s: %s port %d of %s is labelled ''%s'', but it is %d wide', what, ...
           side{1}, k, plan.name, label, widths(k));
    named = plan.([side{1} '_names']){k};
    expect(strcmp(regexprep(label, '\[[0-9]+\]$', ''), named), ...
           '%s: %s port %d of %s is labelled ''%s'', but tarnsim check names it ''%s''', what, side{1}, k, ...
           plan.name, label, named);
  end
  if ~isempty(labels)
    first = labels{1}{2};
    meaning = 'status';
    if strcmp(side{1}, 'input')
      meaning = 'channel';
    end
    expect(strcmp(first, meaning), '%s: %s 1 of %s is ''%s'', not the %s', what, side{1}, plan.name, first, meaning);
  end
end
end

function case_library(cfg)
% tarn_library: one S-Function block a block, named as its MEX file, with
% a mask as check_mask says; saved beside the built blocks and closed.
global TARN_HOST
for kind = {native_kind(cfg), 'msvc'}
  reset_host(cfg);
  play(cfg, kind{1});
  r = run_script('tarn_library();');
  expect_refusal(r, 'tarn_library before tarn_build', 'tarn:library:notBuilt', 'run tarn_build and tarn_setup first');
  build(cfg, kind{1});
  r = run_script('tarn_library();');
  expect_refusal(r, 'tarn_library before tarn_setup', 'tarn:library:notOnPath', ...
                 'is not on the MATLAB path: run tarn_setup first');
  r = run_script('tarn_setup(); tarn_library();');
  what = ['tarn_library (' kind{1} ')'];
  expect_done(r, what);
  file = fullfile(cfg.package, 'real-host', 'built', 'tarn_lib.slx');
  expect_match(r.output, regexptranslate('escape', file), what);
  expect(isempty(TARN_HOST.systems), '%s leaves %s loaded', what, strjoin({TARN_HOST.systems.name}, ', '));
  saved = TARN_HOST.saved(strcmp({TARN_HOST.saved.file}, file));
  expect(numel(saved) == 1 && exist(file, 'file') == 2, '%s did not save %s', what, file);
  if numel(saved) ~= 1
    continue
  end
  expect(strcmp(saved.system.type, 'Library'), '%s saved a %s', what, saved.system.type);
  blocks = saved.blocks;
  expect(same_set({blocks.path}, strcat('tarn_lib/', {TARN_HOST.plans.name})), ...
         '%s holds %s, not the six blocks', what, strjoin({blocks.path}, ', '));
  for plan = TARN_HOST.plans
    b = blocks(strcmp({blocks.path}, ['tarn_lib/' plan.name]));
    if numel(b) ~= 1
      continue
    end
    expect(strcmp(b.type, 'S-Function') && strcmp(b.params.FunctionName, plan.name), ...
           '%s: %s is not an S-Function block naming %s', what, b.path, plan.name);
    expect(strcmp(b.params.Mask, 'on') && isfield(b.params, 'MaskDisplay'), '%s: %s has no mask', what, b.path);
    if isfield(b.params, 'MaskDisplay')
      check_mask(what, plan, b.params.MaskDisplay);
    end
  end
end
end

function check_counter(b, m)
% The example's counter: a subsystem whose unit delay starts at the
% counter's start and is fed its own output plus the increment.
global TARN_HOST
inside = TARN_HOST.blocks(strncmp({TARN_HOST.blocks.path}, [b.path '/'], numel(b.path) + 1));
delay = inside(strcmp({inside.type}, 'UnitDelay'));
step = inside(strcmp({inside.type}, 'Constant'));
adder = inside(strcmp({inside.type}, 'Sum'));
out = inside(strcmp({inside.type}, 'Outport'));
ok = strcmp(b.type, 'SubSystem') && numel(delay) == 1 && numel(step) == 1 && numel(adder) == 1 && numel(out) == 1;
expect(ok, 'loopback: %s is not a counter subsystem of a unit delay, a sum, a constant and an output', m.name);
if ~ok
  return
end
expect(isequal(str2num(delay.params.InitialCondition), m.start) && ... %#ok<ST2NM>
       isequal(str2num(step.params.Value), m.increment) && strcmp(delay.params.SampleTime, '0.02') && ... %#ok<ST2NM>
       strcmp(adder.params.Inputs, '++'), 'loopback: %s does not start at %s and count by %s every 0.02 s', ...
       m.name, mat2str(m.start), mat2str(m.increment));
inner = TARN_HOST.lines(strcmp({TARN_HOST.lines.system}, b.path));
pairs = strcat({inner.from}, '>', {inner.to});
[~, d] = fileparts(delay.path);
[~, c] = fileparts(step.path);
[~, a] = fileparts(adder.path);
[~, o] = fileparts(out.path);
expected = {[c '/1>' a '/1'], [d '/1>' a '/2'], [a '/1>' d '/1'], [d '/1>' o '/1']};
expect(same_set(pairs, expected), 'loopback: %s is wired %s, not as a counter', m.name, strjoin(pairs, ' '));
end

function case_loopback(cfg, model)
% tarn_loopback: the model's blocks and wiring are examples/loopback.toml's,
% its adapter blocks run in the file's order, it runs for the model's stop
% time at 0.02 s, and it prints the trace tarnsim gives of the example.
global TARN_HOST
build(cfg, native_kind(cfg));
r = run_script('tarn_setup(); tarn_loopback();');
expect_refusal(r, 'tarn_loopback before tarn_library', 'tarn:loopback:noLibrary', 'run tarn_library first');
r = run_script('tarn_library(); rmpath(fullfile(pwd, ''built'')); tarn_loopback();');
expect_refusal(r, 'tarn_loopback off the path', 'tarn:loopback:notOnPath', 'run tarn_setup first');
r = run_script('tarn_setup();');
delete(fullfile(cfg.package, 'real-host', 'built', ['tarn_send.' TARN_HOST.mexext]));
r = run_script('tarn_loopback();');
expect_refusal(r, 'tarn_loopback without tarn_send', 'tarn:loopback:notBuilt', ...
               ['tarn_send\.' TARN_HOST.mexext ' is missing: run tarn_build and tarn_setup first\.']);
build(cfg, native_kind(cfg));
TARN_HOST.calls = {};
r = run_script('tarn_setup(); tarn_loopback();');
expect_done(r, 'tarn_loopback');
if ~r.ok
  return
end
name = 'tarn_loopback_model';
mine = TARN_HOST.blocks(strncmp({TARN_HOST.blocks.path}, [name '/'], numel(name) + 1));
top = mine(cellfun(@(p) strcmp(fileparts(p), name), {mine.path}));
lines = TARN_HOST.lines(strcmp({TARN_HOST.lines.system}, name));
short = @(p) p(numel(name) + 2:end);
logs = cellfun(short, {top(strcmp({top.type}, 'ToWorkspace')).path}, 'UniformOutput', false);
others = setdiff(cellfun(short, {top.path}, 'UniformOutput', false), [{model.blocks.name}, logs]);
expect(isempty(others), 'the loopback model has blocks the example lacks: %s', strjoin(others, ', '));
priorities = [];
for m = model.blocks
  b = top(strcmp({top.path}, [name '/' m.name]));
  expect(numel(b) == 1, 'the loopback model lacks the example''s block %s', m.name);
  if numel(b) ~= 1
    continue
  end
  switch m.type
    case 'constant'
      expect(strcmp(b.type, 'Constant') && isequal(str2num(b.params.Value), m.value), ... %#ok<ST2NM>
             'loopback: %s is not the constant %g', m.name, m.value);
    case 'counter'
      check_counter(b, m);
    otherwise
      expect(strcmp(b.reference, ['tarn_lib/' m.type]), 'loopback: %s is %s, not tarn_lib/%s', m.name, ...
             b.reference, m.type);
      priorities(end + 1) = str2double(b.params.Priority); %#ok<AGROW>
  end
  into = lines(~cellfun(@isempty, regexp({lines.to}, ['^' m.name '/[0-9]+$'], 'once')));
  wired = strcat({into.from}, '>', {into.to});
  expected = arrayfun(@(k) sprintf('%s/1>%s/%d', m.inputs{k}, m.name, k), 1:numel(m.inputs), ...
                      'UniformOutput', false);
  expect(same_set(wired, expected), 'loopback: %s is wired %s, not %s', m.name, strjoin(wired, ' '), ...
         strjoin(expected, ' '));
  out_of = lines(strncmp({lines.from}, [m.name '/'], numel(m.name) + 1));
  to_logs = out_of(ismember(regexprep({out_of.to}, '/[0-9]+$', ''), logs));
  if m.log
    plan = TARN_HOST.plans(strcmp({TARN_HOST.plans.name}, m.type));
    expect(numel(to_logs) == numel(plan.outputs), 'loopback: %d of the %d outputs of %s are logged', ...
           numel(to_logs), numel(plan.outputs), m.name);
  else
    expect(isempty(to_logs), 'loopback: %s is logged, but not in the example', m.name);
  end
end
expect(issorted(priorities) && numel(unique(priorities)) == numel(priorities), ...
       'loopback: the adapter blocks'' priorities %s are not in the example''s order', mat2str(priorities));
params = TARN_HOST.systems(strcmp({TARN_HOST.systems.name}, name)).params;
expect(strcmp(params.Solver, 'FixedStepDiscrete') && strcmp(params.FixedStep, '0.02') && ...
       str2double(params.StopTime) == model.top.stop_time, 'loopback: the model runs %s at %s s until %s s', ...
       params.Solver, params.FixedStep, params.StopTime);
sims = calls_of('sim');
expect(numel(sims) == 1, 'tarn_loopback ran %d simulations', numel(sims));
if numel(sims) == 1
  args = sims{1}.args;
  at = find(strcmpi(args, 'StopTime'));
  expect(~isempty(at) && str2double(args{at + 1}) == model.top.stop_time, 'loopback: sim does not stop at %g s', ...
         model.top.stop_time);
end
expect(exist(fullfile(cfg.package, 'real-host', 'built', [name '.slx']), 'file') == 2, ...
       'tarn_loopback did not save %s', name);
printed = strsplit(strtrim(r.output), "\n");
header = find(strcmp(printed, TARN_HOST.golden.text{1}));
expect(numel(header) == 1, 'tarn_loopback does not print the columns of the golden trace:\n%s', r.output);
if numel(header) == 1
  rows = printed(header:end);
  expect(isequal(rows, TARN_HOST.golden.text), 'tarn_loopback prints another trace than the golden one:\n%s', ...
         strjoin(rows, "\n"));
  fetch_id = find(strcmp(strsplit(rows{1}, ','), 'fetch:1'));
  first = strsplit(rows{min(2, end)}, ',');
  expect(~isempty(fetch_id) && strcmp(first{fetch_id}, '291'), 'tarn_loopback does not show 291 arriving');
end
end

% ---- the run

args = argv();
cfg = read_config(args{1});
warning('off', 'Octave:shadowed-function');
global TARN_BASE TARN_FAILURES
here = fileparts(mfilename('fullpath'));
addpath(fullfile(here, 'stand-ins'), '-begin');
TARN_BASE.plans = read_plans(cfg.plans);
TARN_BASE.golden = read_trace(cfg.loopback_csv);
TARN_BASE.path = path;
TARN_BASE.pwd = pwd;
TARN_BASE.env_path = getenv('PATH');
model = read_model(cfg.loopback_toml);
if numel(TARN_BASE.plans) ~= 6
  error('realhost_test: tarnsim check gave %d port plans, not six: %s', numel(TARN_BASE.plans), cfg.plans);
end
if exist(cfg.built_out, 'dir')
  confirm_recursive_rmdir(false, 'local');
  rmdir(cfg.built_out, 's');
end

cases = {
  'the build with g++',                  @(c) case_builds(c, 'g++')
  'the build with Microsoft Visual C++', @(c) case_builds(c, 'msvc')
  'the build with MinGW-w64',            @(c) case_builds(c, 'mingw')
  'the build from another folder',       @case_build_from_elsewhere
  'every refusal of tarn_build',         @case_refusals
  'tarn_setup and the adapter library',  @case_setup
  'a deliverable in a block''s place',   @case_shadow
  'the library',                         @case_library
  'the loopback model',                  @(c) case_loopback(c, model)
};
% The Windows package has no libraries for a Linux build: there g++ meets
% the refusal of a missing library, which the refusals check.
if strcmp(cfg.system, 'Windows')
  cases(1, :) = [];
end
failed = 0;
for i = 1:size(cases, 1)
  TARN_FAILURES = {};
  reset_host(cfg);
  started = tic;
  try
    cases{i, 2}(cfg);
  catch err
    where = arrayfun(@(s) sprintf('  %s:%d', s.name, s.line), err.stack, 'UniformOutput', false);
    TARN_FAILURES{end + 1} = sprintf('stopped: %s\n%s', err.message, strjoin(where, "\n"));
  end
  cd(TARN_BASE.pwd);
  if isempty(TARN_FAILURES)
    printf('ok    %s (%.1f s)\n', cases{i, 1}, toc(started));
  else
    failed = failed + 1;
    printf('FAIL  %s\n      %s\n', cases{i, 1}, strrep(strjoin(TARN_FAILURES, "\n"), "\n", "\n      "));
  end
end
if failed > 0
  printf('%d of %d cases failed\n', failed, size(cases, 1));
  exit(1);
end
printf('all %d cases passed\n', size(cases, 1));

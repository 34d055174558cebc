function mex(varargin)
% Stands in for the host's mex: records the call, checks its arguments as
% mex reads them, and makes the MEX file. With TARN_HOST.build set it turns
% the call into the compiler commands mex would run for that compiler and
% runs them, with tarn's host contract headers standing in for the host's
% and tarn's interface source for the entry points mex links in; otherwise
% the MEX file is a placeholder.
%
% As mex does, it expands $NAME in a NAME=value argument to the compiler's
% default for NAME, and hands each flag variable to the shell as written,
% so quotes in it act as they would.
global TARN_HOST
record_call('mex', varargin);
name_value = '^([A-Za-z_][A-Za-z0-9_]*)=(.*)$';
vars = struct();
includes = {};
defines = {};
library_dirs = {};
libraries = {};
sources = {};
link_files = {};
outdir = '.';
output = '';
i = 1;
while i <= numel(varargin)
  a = varargin{i};
  if ~ischar(a)
    error('mex stand-in: argument %d is not text', i);
  end
  token = regexp(a, name_value, 'tokens', 'once');
  if ~isempty(token)
    vars.(token{1}) = token{2};
  elseif strncmp(a, '-I', 2)
    includes{end + 1} = a(3:end); %#ok<AGROW>
  elseif strncmp(a, '-D', 2)
    defines{end + 1} = a; %#ok<AGROW>
  elseif strncmp(a, '-L', 2)
    library_dirs{end + 1} = a(3:end); %#ok<AGROW>
  elseif strncmp(a, '-l', 2)
    libraries{end + 1} = a(3:end); %#ok<AGROW>
  elseif any(strcmp(a, {'-outdir', '-output'}))
    if i == numel(varargin)
      error('MATLAB:mex:Error', '%s needs a value', a);
    end
    if strcmp(a, '-outdir')
      outdir = varargin{i + 1};
    else
      output = varargin{i + 1};
    end
    i = i + 1;
  elseif any(strcmp(a, {'-R2017b', '-R2018a', '-largeArrayDims', '-compatibleArrayDims', '-v', '-g', '-O', '-silent'}))
    % API and build options: the tests read them from the recorded call.
  elseif a(1) == '-'
    error('MATLAB:mex:Error', 'Unknown MEX argument ''%s''.', a);
  else
    [~, ~, ext] = fileparts(a);
    if exist(a, 'file') ~= 2
      error('MATLAB:mex:Error', 'File "%s" not found.', a);
    end
    if any(strcmpi(ext, {'.c', '.cpp', '.cxx', '.cc'}))
      sources{end + 1} = a; %#ok<AGROW>
    elseif any(strcmpi(ext, {'.lib', '.a', '.o', '.obj'}))
      link_files{end + 1} = a; %#ok<AGROW>
    else
      error('MATLAB:mex:Error', 'Unknown file type "%s".', a);
    end
  end
  i = i + 1;
end
if isempty(sources)
  error('MATLAB:mex:Error', 'No source file was given.');
end
if ~exist(outdir, 'dir')
  error('MATLAB:mex:Error', 'The output folder "%s" does not exist.', outdir);
end
[~, stem] = fileparts(sources{1});
if ~isempty(output)
  stem = output;
end
target = fullfile(outdir, [stem '.' TARN_HOST.mexext]);
cc = TARN_HOST.compiler;
if strcmp(TARN_HOST.mex_fails_on, stem)
  error('MATLAB:mex:Error', 'Error building with ''%s''.\n%s: a compiler error the test planted', cc.Name, sources{1});
end

b = TARN_HOST.build;
fprintf('Building with ''%s''.\n', cc.Name);
if isempty(b)
  file = fopen(target, 'w');
  fprintf(file, 'placeholder MEX file of %s, built by the test''s mex with %s\n', stem, cc.Name);
  fclose(file);
else
  flags = b.defaults;
  for name = fieldnames(vars)'
    value = vars.(name{1});
    for known = fieldnames(b.defaults)'
      value = strrep(value, ['$' known{1}], b.defaults.(known{1}));
    end
    flags.(name{1}) = value;
  end
  objects = {};
  units = [sources, {b.interface}];
  for k = 1:numel(units)
    [~, unit] = fileparts(units{k});
    object = fullfile(b.scratch, sprintf('%s-%d.o', unit, k));
    command = sprintf('%s %s %s %s %s -c %s -o %s', quote(b.cxx), flags.CXXFLAGS, flags.OPTIMFLAGS, ...
                      quote_all([b.includes, strcat('-I', includes)]), quote_all([{'-DMATLAB_MEX_FILE'}, defines]), ...
                      quote(units{k}), quote(object));
    run(command);
    objects{end + 1} = object; %#ok<AGROW>
  end
  command = sprintf('%s %s %s %s %s -o %s', quote(b.cxx), flags.LDFLAGS, quote_all([objects, link_files]), ...
                    quote_all(strcat('-L', library_dirs)), quote_all(strcat('-l', libraries)), quote(target));
  run(command);
end
fprintf('MEX completed successfully.\n');
end

function run(command)
[status, out] = system([command ' 2>&1']);
if status ~= 0
  error('MATLAB:mex:Error', 'Error building:\n%s\n%s', command, out);
end
end

function text = quote_all(items)
text = strjoin(cellfun(@quote, items, 'UniformOutput', false), ' ');
end

function q = quote(text)
q = ['''' strrep(text, '''', '''\''''') ''''];
end

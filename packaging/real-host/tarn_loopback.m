function result = tarn_loopback()
%TARN_LOOPBACK Build the loopback example from tarn_lib and run it for 0.2 s.
%   TARN_LOOPBACK builds the model tarn_loopback_model, the example
%   examples/loopback.toml of the package as a Simulink model: channel 81
%   sends, channel 82 receives, both opened at 500 kbit/s in id mode 1;
%   tarn_send puts identifier 0x123 (291) on channel 81 at every step with a
%   counter in data byte 0, and tarn_fetch on channel 82 logs its outputs.
%   It saves the model beside the built blocks, runs it for 0.2 s (11 steps
%   of 0.02 s) and prints every logged output at every step, in the columns
%   of examples/loopback.csv, the trace tarnsim gives.
%
%   With tarn's stand-in beside the blocks (tarn_setup says which adapter
%   library they load) the fetch block receives 291 at every step, with data
%   byte 0 counting 0, 1, 2, ...; tarn_open answers 0, then 1024 (already
%   initialised) from the second step on. The adapter blocks run in the
%   example's order (block priorities), so each step's frame is read in the
%   same step.
%
%   RESULT = TARN_LOOPBACK also returns the simulation's output.
%
%   See also TARN_BUILD, TARN_SETUP, TARN_LIBRARY.

p = tarn_package('tarn_loopback');
if ~tarn_is_file(fullfile(p.built, 'tarn_lib.slx'))
  error('tarn:loopback:noLibrary', 'tarn_loopback: there is no library %s yet: run tarn_library first.', ...
        fullfile(p.built, 'tarn_lib.slx'));
end
if ~any(strcmp(strsplit(path, pathsep), p.built))
  error('tarn:loopback:notOnPath', 'tarn_loopback: %s is not on the MATLAB path: run tarn_setup first.', p.built);
end

% The example's blocks, as in examples/loopback.toml: its constants, its
% counter, and its adapter blocks in the order they run, each with the
% blocks wired to its inputs, port 1 first, and logged.
constants = {
  'ch81',       '81'
  'ch82',       '82'
  'kbit',       '500'
  'idmode',     '1'
  'id',         '291'   % 0x123
  'frame_type', '0'     % an 11-bit data frame
  'length',     '8'
};
counter.name = 'data';  % byte 0 counts up; bytes 1 to 7 stay fixed
counter.start = '[0 17 34 51 68 85 102 119]';
counter.increment = '[1 0 0 0 0 0 0 0]';
adapters = {
  'open81', 'tarn_open',  {'ch81', 'kbit', 'idmode'}
  'open82', 'tarn_open',  {'ch82', 'kbit', 'idmode'}
  'send',   'tarn_send',  {'ch81', 'id', 'frame_type', 'length', 'data'}
  'fetch',  'tarn_fetch', {'ch82'}
};
blocks = tarn_blocks();
stop_time = '0.2';

% The blocks that run must be the built ones.
for type = unique(adapters(:, 2))'
  built = fullfile(p.built, [type{1} '.' p.ext]);
  if ~tarn_is_file(built)
    error('tarn:loopback:notBuilt', 'tarn_loopback: %s is missing: run tarn_build and tarn_setup first.', built);
  end
  shadow = tarn_shadow(type{1}, built);
  if ~isempty(shadow)
    error('tarn:loopback:shadowed', 'tarn_loopback: %s.', shadow);
  end
end

model = 'tarn_loopback_model';
if bdIsLoaded(model)
  close_system(model, 0);
end
new_system(model);
load_system('tarn_lib');
set_param(model, 'Solver', 'FixedStepDiscrete', 'FixedStep', '0.02', 'StopTime', stop_time);

for i = 1:size(constants, 1)
  add_block('built-in/Constant', [model '/' constants{i, 1}], 'Value', constants{i, 2}, ...
            'Position', [40, 40 + 50 * (i - 1), 100, 70 + 50 * (i - 1)]);
end
add_counter(model, counter, [40, 400, 100, 440]);

% Each output of each adapter block goes to a To Workspace variable named
% <block>_<port>, counted from 0 as the trace's columns are.
columns = {};
variables = {};
for i = 1:size(adapters, 1)
  [name, type, inputs] = adapters{i, :};
  b = blocks(strcmp({blocks.name}, type));
  top = 40 + 170 * (i - 1);
  add_block(['tarn_lib/' type], [model '/' name], 'Priority', sprintf('%d', i), ...
            'Position', [300, top, 420, top + 30 + 25 * max(numel(inputs), numel(b.outputs))]);
  for k = 1:numel(inputs)
    add_line(model, [inputs{k} '/1'], sprintf('%s/%d', name, k));
  end
  for k = 1:numel(b.outputs)
    variable = sprintf('%s_%d', name, k - 1);
    sink = [model '/log ' variable];
    add_block('built-in/ToWorkspace', sink, 'VariableName', variable, 'SaveFormat', 'Array', ...
              'Position', [520, top + 30 * (k - 1), 600, top + 30 * (k - 1) + 20]);
    add_line(model, sprintf('%s/%d', name, k), ['log ' variable '/1']);
    width = port_width(b.outputs{k});
    if width == 1
      columns{end + 1} = sprintf('%s:%d', name, k - 1); %#ok<AGROW>
    else
      for j = 0:width - 1
        columns{end + 1} = sprintf('%s:%d[%d]', name, k - 1, j); %#ok<AGROW>
      end
    end
    variables{end + 1} = variable; %#ok<AGROW>
  end
end
save_system(model, fullfile(p.built, [model '.slx']));

out = sim(model, 'StopTime', stop_time, 'ReturnWorkspaceOutputs', 'on');
time = out.get('tout');
values = time(:);
for i = 1:numel(variables)
  values = [values, out.get(variables{i})]; %#ok<AGROW>
end
fprintf('tarn_loopback: %s, %s s (columns as in examples/loopback.csv):\n', model, stop_time);
fprintf('%s\n', strjoin([{'time'}, columns], ','));
for r = 1:size(values, 1)
  cells = arrayfun(@(v) sprintf('%.15g', v), values(r, :), 'UniformOutput', false);
  fprintf('%s\n', strjoin(cells, ','));
end
if nargout > 0
  result = out;
end
end

function add_counter(model, counter, box)
% A subsystem whose output at step k is start + k * increment: a unit delay
% holding start at first, fed its own output plus the increment.
system = [model '/' counter.name];
add_block('built-in/SubSystem', system, 'Position', box);
add_block('built-in/Constant', [system '/increment'], 'Value', counter.increment, 'Position', [40, 40, 160, 70]);
add_block('built-in/Sum', [system '/next'], 'Inputs', '++', 'Position', [220, 60, 250, 90]);
add_block('built-in/UnitDelay', [system '/delay'], 'InitialCondition', counter.start, 'SampleTime', '0.02', ...
          'Position', [300, 60, 340, 90]);
add_block('built-in/Outport', [system '/out'], 'Position', [420, 65, 450, 85]);
add_line(system, 'increment/1', 'next/1');
add_line(system, 'delay/1', 'next/2');
add_line(system, 'next/1', 'delay/1');
add_line(system, 'delay/1', 'out/1');
end

function width = port_width(label)
% A port's width as its label gives it: 'data[8]' is 8 wide.
token = regexp(label, '\[([0-9]+)\]$', 'tokens', 'once');
if isempty(token)
  width = 1;
else
  width = str2double(token{1});
end
end

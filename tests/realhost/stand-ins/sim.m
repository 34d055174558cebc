function out = sim(model, varargin)
% Stands in for the host's sim(model, name, value, ...) for the loopback
% example. It checks what the host would refuse to run (an input port
% without a line, a line whose width differs from the port's, an
% S-function whose MEX file is not on the path) and gives each To
% Workspace variable the values that the golden trace (TARN_HOST.golden)
% holds for the output the variable is wired to: tarnsim's trace of the
% same model, whose blocks have the same names. The result answers get
% as the host's simulation output does, with the time in 'tout'.
global TARN_HOST
record_call('sim', [{model}, varargin]);
i = system_index(model);
if isempty(i) || ~strcmp(TARN_HOST.systems(i).type, 'Model')
  error('Simulink:Commands:InvModelSpecifier', '''%s'' is not a loaded model.', model);
end
params = TARN_HOST.systems(i).params;
for k = 1:2:numel(varargin)
  params.(parameter_name(system_parameters(), varargin{k}, model)) = varargin{k + 1};
end
if ~isfield(params, 'StopTime') || ~isfield(params, 'FixedStep')
  error('sim stand-in: %s has no stop time or fixed step', model);
end
stop = str2double(params.StopTime);

mine = TARN_HOST.blocks(strncmp({TARN_HOST.blocks.path}, [model '/'], numel(model) + 1));
for b = mine
  system = fileparts(b.path);
  [~, name] = fileparts(b.path);
  [inputs, ~] = ports(b);
  for k = 1:numel(inputs)
    to = sprintf('%s/%d', name, k);
    line = TARN_HOST.lines(strcmp({TARN_HOST.lines.system}, system) & strcmp({TARN_HOST.lines.to}, to));
    if isempty(line)
      error('Simulink:Engine:InputNotConnected', 'Input port %d of %s is not connected.', k, b.path);
    end
    if strcmp(b.type, 'S-Function')
      width = signal_width(system, line.from);
      if width ~= inputs(k)
        error('Simulink:Engine:DimensionMismatch', ['Input port %d of %s is %d wide, but the signal ' ...
              'from %s is %d wide.'], k, b.path, inputs(k), line.from, width);
      end
    end
  end
  if strcmp(b.type, 'S-Function') && isempty(which(b.params.FunctionName))
    error('Simulink:SFunctions:SFcnNotFound', 'The S-function ''%s'' of %s is not on the path.', ...
          b.params.FunctionName, b.path);
  end
end

golden = TARN_HOST.golden;
rows = golden.values(:, 1) <= stop + 1e-9;
names = {'tout'};
values = {golden.values(rows, 1)};
for b = mine(strcmp({mine.type}, 'ToWorkspace'))
  [~, name] = fileparts(b.path);
  line = TARN_HOST.lines(strcmp({TARN_HOST.lines.system}, model) & strcmp({TARN_HOST.lines.to}, [name '/1']));
  token = regexp(line.from, '^(.+)/([0-9]+)$', 'tokens', 'once');
  column = sprintf('%s:%d', token{1}, str2double(token{2}) - 1);
  columns = find(strcmp(golden.header, column) | strncmp(golden.header, [column '['], numel(column) + 1));
  if isempty(columns)
    error('sim stand-in: the golden trace has no column %s for %s', column, b.path);
  end
  names{end + 1} = b.params.VariableName; %#ok<AGROW>
  values{end + 1} = golden.values(rows, columns); %#ok<AGROW>
end
out = SimOutStandIn(names, values);
end

function width = signal_width(system, from)
% The width of the signal an output port gives, as the host propagates it.
global TARN_HOST
token = regexp(from, '^(.+)/([0-9]+)$', 'tokens', 'once');
path = [system '/' token{1}];
port = str2double(token{2});
b = TARN_HOST.blocks(block_index(path));
switch b.type
  case {'Constant', 'UnitDelay', 'S-Function'}
    [~, outputs] = ports(b);
    width = outputs(port);
  case 'Sum'
    widths = [];
    lines = TARN_HOST.lines(strcmp({TARN_HOST.lines.system}, system));
    for k = 1:numel(ports(b))
      into = lines(strcmp({lines.to}, sprintf('%s/%d', token{1}, k)));
      if ~isempty(into) && ~strcmp(into.from, from)
        widths(end + 1) = signal_width(system, into.from); %#ok<AGROW>
      end
    end
    width = max(widths);
  case 'SubSystem'
    inside = TARN_HOST.blocks(strncmp({TARN_HOST.blocks.path}, [path '/'], numel(path) + 1));
    outports = inside(strcmp({inside.type}, 'Outport'));
    outport = outports(strcmp(arrayfun(@(o) o.params.Port, outports, 'UniformOutput', false), sprintf('%d', port)));
    [~, name] = fileparts(outport.path);
    lines = TARN_HOST.lines(strcmp({TARN_HOST.lines.system}, path));
    into = lines(strcmp({lines.to}, [name '/1']));
    width = signal_width(path, into.from);
end
end

function add_line(system, from, to)
% Stands in for the host's add_line(system, 'block/port', 'block/port'):
% a line from an output port of a block of the system to an input port of
% another; as the host, it refuses a port the block does not have and an
% input that a line already feeds. A line's ports are counted from 1.
global TARN_HOST
record_call('add_line', {system, from, to});
if isempty(system_index(strtok(system, '/'))) || (~isempty(strfind(system, '/')) && isempty(block_index(system)))
  error('Simulink:Commands:InvSimulinkObjSpecifier', 'Invalid Simulink object name: ''%s''.', system);
end
[source, output] = port_of(system, from);
[destination, input] = port_of(system, to);
[~, outputs] = ports(source);
[inputs, ~] = ports(destination);
if output > numel(outputs)
  error('Simulink:Commands:AddLineInvPort', 'Invalid port: %s has no output port %d.', source.path, output);
end
if input > numel(inputs)
  error('Simulink:Commands:AddLineInvPort', 'Invalid port: %s has no input port %d.', destination.path, input);
end
if ~isempty(TARN_HOST.lines) && any(strcmp({TARN_HOST.lines.system}, system) & strcmp({TARN_HOST.lines.to}, to))
  error('Simulink:Commands:AddLineDestConnected', 'The destination port %s already has a line.', to);
end
TARN_HOST.lines(end + 1) = struct('system', system, 'from', from, 'to', to);
touch(system);
end

function [block, port] = port_of(system, text)
global TARN_HOST
token = regexp(text, '^(.+)/([0-9]+)$', 'tokens', 'once');
if isempty(token)
  error('Simulink:Commands:AddLineInvPortSpec', 'Invalid port specification: ''%s''.', text);
end
j = block_index([system '/' token{1}]);
if isempty(j)
  error('Simulink:Commands:AddLineInvBlock', 'There is no block named ''%s'' in %s.', token{1}, system);
end
block = TARN_HOST.blocks(j);
port = str2double(token{2});
end

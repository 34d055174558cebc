function set_param(object, varargin)
% Stands in for the host's set_param(object, name, value, ...), for a
% loaded model or library (its solver and stop time) or one of its blocks.
global TARN_HOST
record_call('set_param', [{object}, varargin]);
if isempty(strfind(object, '/'))
  i = system_index(object);
  if isempty(i)
    error('Simulink:Commands:InvSimulinkObjSpecifier', 'Invalid Simulink object name: ''%s''.', object);
  end
  if mod(numel(varargin), 2) ~= 0
    error('Simulink:Commands:ParamNameValuePairs', 'Parameters come in name and value pairs.');
  end
  for k = 1:2:numel(varargin)
    name = parameter_name(system_parameters(), varargin{k}, object);
    if ~ischar(varargin{k + 1})
      error('Simulink:Commands:ParamValueNotText', 'The value of %s of %s is not text.', name, object);
    end
    TARN_HOST.systems(i).params.(name) = varargin{k + 1};
  end
  TARN_HOST.systems(i).dirty = true;
else
  j = block_index(object);
  if isempty(j)
    error('Simulink:Commands:InvSimulinkObjSpecifier', 'Invalid Simulink object name: ''%s''.', object);
  end
  TARN_HOST.blocks(j) = set_block_parameters(TARN_HOST.blocks(j), varargin);
  touch(object);
end
end

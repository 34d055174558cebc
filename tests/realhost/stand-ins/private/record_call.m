function record_call(fn, args)
% Appends one call of a host function to TARN_HOST.calls, with the folder
% it was made in.
global TARN_HOST
TARN_HOST.calls{end + 1} = struct('fn', fn, 'args', {args}, 'pwd', pwd);
end
